// Fetching one repository file to a local path: an HTTP(S) download, an object-store download,
// or a copy from a local folder; and the check of a downloaded build against its listing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::buildinst {

// What the listing says about a file. Empty fields are not checked. The entity tag is
// checked when it is a plain MD5 or a multipart tag of 8 MiB parts; other tags cannot be
// recomputed here and are left unchecked.
struct Expectation {
  std::string etag;  // as listed, quotes allowed
  std::string size;  // decimal text
};

// Downloads (a URL) or copies (a local path) `url` to `path`, creating the parent folder.
// A downloaded file that does not match `expect` is removed and the error says so.
Status GetFile(const build::Settings& settings, const std::string& path, const std::string& url,
               const Context& ctx = Context::Background(), const Expectation& expect = {});

// "http..." through HTTP, "s3..." from the default build bucket; otherwise
// "unknow protocol: %s". An HTTP answer other than 200 is "no such build" and writes nothing.
Status DownloadFile(const Context& ctx, const build::Settings& settings, const std::string& path,
                    const std::string& url, const Expectation& expect = {});

// Creates `path` (0666 before the file-creation mask, truncated) and copies the body into it,
// showing each piece to `observe` before it is written. Returns the bytes written; the body is
// closed on every path. Errors: "open <path>: ...", the body's read error, "write <path>: ...".
Result<std::int64_t> SaveBody(httpclient::BodyReader& body, const std::string& path,
                              const std::function<void(std::string_view)>& observe = {});

}  // namespace tarvo::buildinst
