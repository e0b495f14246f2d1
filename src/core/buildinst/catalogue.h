// The build catalogue: repository listings (object-store bucket, HTTP mirror of its XML
// listing, or a local folder with the same tree), the listing cache, and key parsing into
// catalogue entries.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/buildsrc/build_info.h"
#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::buildinst {

using buildsrc::BucketContent;
using buildsrc::BuildInfo;

// The last successful bucket or mirror listing, whatever source and environment it was made
// for. The service manager owns one and hands it to its handles; copied in and out under the
// lock, so no caller shares the entries. Thread-safe.
class ListingCache {
 public:
  // The cached listing; nothing when none was stored (or the stored one was empty).
  std::optional<std::vector<BucketContent>> Get() const;
  void Put(std::vector<BucketContent> listing);

 private:
  mutable std::mutex mu_;
  std::vector<BucketContent> listing_;  // guarded by mu_
};

// True when `s` contains "http" or "s3" anywhere.
bool IsURL(std::string_view s);

// The keys of the repository: relative paths of a local folder, or the keys of the bucket or
// mirror listing in listing order.
// Cancelling `ctx` ends a listing request under way. `cache` as for GetBucketList.
// `settings` reach the object store (its credentials and endpoint) and the mirror.
Result<std::vector<std::string>> GetBuildList(const build::Settings& settings,
                                              const std::string& source, bool production,
                                              bool refresh_cache, ListingCache* cache,
                                              const Context& ctx = Context::Background());

// The objects of a bucket ("s3://bucket", only the "production" or "test" prefix) or of an HTTP
// mirror (the whole listing). Served from `cache` unless `refresh_cache` or the cache is empty;
// a successful listing replaces the cache, a failed one leaves it. A null `cache` reads the
// repository each time.
// Errors: "unknown protocol", "unable to request build list", XML and transport errors,
// "creating AWS session error: %s", "failed to list objects: %s".
Result<std::vector<BucketContent>> GetBucketList(const build::Settings& settings,
                                                 const std::string& url, bool production,
                                                 bool refresh_cache, ListingCache* cache,
                                                 const Context& ctx = Context::Background());

// Every file and folder below `source`, relative to it, depth first in lexical order.
// Errors: the existence check's, "source in config.json file is not a folder: %s". A walk
// failure is logged and ends the walk without an error.
Result<std::vector<std::string>> GetListFromDir(const std::string& source);

// The entries of the keys that follow the layout; the others are dropped. Never fails.
std::vector<BuildInfo> GetBuilds(const std::string& source, const std::vector<std::string>& keys);

// Decodes an XML listing: every `Contents` element under the root, in document order.
Result<std::vector<BucketContent>> ParseBucketListing(std::string xml);

// What the listing says about one object, for checking the downloaded file.
struct ListedObject {
  BuildInfo info;
  std::string etag;  // as listed, quotes included; empty for a local folder
  std::string size;  // decimal text; empty for a local folder
};

// The build that an install or update asks for (first match in listing order): `name`,
// exact `version`, environment, "builds", this system, amd64, a URL and a zip file name.
// Refreshes the listing (of `cache`, as GetBucketList) only when `name` is empty. Error: "build
// zip was not found".
Result<ListedObject> GetZip(const build::Settings& settings, const std::string& source,
                            const std::string& name, const std::string& version, bool production,
                            ListingCache* cache, const Context& ctx = Context::Background());

}  // namespace tarvo::buildinst
