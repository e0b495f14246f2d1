#include "core/buildinst/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/buildinst/catalogue.h"
#include "core/buildinst/checksum.h"
#include "core/buildinst/files.h"
#include "core/buildinst/s3_source.h"
#include "core/buildinst/transfer_limits.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/timefmt.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::buildinst {
namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Streams the body through the hash the listing's entity tag needs, if any.
class Verifier {
 public:
  explicit Verifier(const Expectation& expect) {
    if (!expect.size.empty() &&
        std::all_of(expect.size.begin(), expect.size.end(),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        expect.size.size() < 19) {
      size_ = std::stoll(expect.size);
    }
    std::string tag = expect.etag;
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
      tag = tag.substr(1, tag.size() - 2);
    tag = Lower(tag);
    if (tag.size() == 32 && IsLowerHex(tag)) {
      tag_ = tag;
      md5_.emplace();
    } else if (tag.size() > 33 && tag[32] == '-' && IsLowerHex(tag.substr(0, 32)) &&
               std::all_of(tag.begin() + 33, tag.end(),
                           [](char c) { return c >= '0' && c <= '9'; })) {
      tag_ = tag;
      multipart_.emplace();
    } else if (!tag.empty()) {
      log::Infof("entity tag {} is not a checksum of the file; only the size is checked",
                 expect.etag);
    }
  }

  void Update(std::string_view data) {
    written_ += static_cast<std::int64_t>(data.size());
    if (md5_) md5_->Update(data);
    if (multipart_) multipart_->Update(data);
  }

  // The mismatch, or no error.
  Status Check(const std::string& url) {
    if (size_ && *size_ != written_) {
      return Errorf("build verification failed for {}: {} bytes downloaded, the listing says {}",
                    url, written_, *size_);
    }
    std::string got;
    if (md5_) got = md5_->HexDigest();
    if (multipart_) {
      got = multipart_->Tag();
      // A tag of another part size cannot be recomputed: the part counts tell.
      if (got.substr(33) != tag_.substr(33)) {
        log::Infof("entity tag {} was made with parts of another size; only the size is checked",
                   tag_);
        return {};
      }
    }
    if (!got.empty() && got != tag_) {
      return Errorf("build verification failed for {}: checksum {} differs from the listed {}", url,
                    got, tag_);
    }
    return {};
  }

  std::int64_t written() const { return written_; }

 private:
  std::optional<std::int64_t> size_;
  std::string tag_;
  std::optional<Md5Stream> md5_;
  std::optional<MultipartMd5Stream> multipart_;
  std::int64_t written_ = 0;
};

// The body into `path` through `verifier`; a file that fails the check is removed.
Status SaveVerified(httpclient::BodyReader& body, const std::string& path, const std::string& url,
                    Verifier& verifier) {
  auto written = SaveBody(body, path, [&](std::string_view piece) { verifier.Update(piece); });
  log::Debugf("downloaded {} bytes", verifier.written());
  if (!written) return written.error();
  if (Status bad = verifier.Check(url); !bad.ok()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Errorf("{}; the downloaded file was removed", bad);
  }
  return {};
}

Status DownloadFromHTTP(const Context& ctx, const std::string& path, const std::string& url,
                        Verifier& verifier) {
  httpclient::Request req;
  req.url = url;
  req.ctx = ctx;
  BoundRepositoryRequest(req);
  auto resp = httpclient::Do(std::move(req));
  if (!resp) return resp.error();
  if (resp->status_code != 200) {
    resp->body->Close();
    return Error::New("no such build");
  }
  return SaveVerified(*resp->body, path, url, verifier);
}

Status DownloadFromS3(const Context& ctx, const std::string& path, const std::string& url,
                      Verifier& verifier) {
  auto body = OpenS3Build(url, ctx);
  if (!body) return body.error();
  return SaveVerified(**body, path, url, verifier);
}

}  // namespace

Result<std::int64_t> SaveBody(httpclient::BodyReader& body, const std::string& path,
                              const std::function<void(std::string_view)>& observe) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    Error err = ErrnoError("open " + path, errno);
    body.Close();
    return Fail(err);
  }
  std::vector<char> buf(kCopyBufferBytes);
  std::int64_t written = 0;
  Status err;
  while (true) {
    auto n = body.Read(buf);
    if (!n) {
      err = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (observe) observe(piece);
    if (err = WriteAll(fd.get(), piece, path); !err.ok()) break;
    written += static_cast<std::int64_t>(*n);
  }
  body.Close();
  if (int e = fd.Close(); e != 0 && err.ok()) err = ErrnoError("close " + path, e);
  if (!err.ok()) return Fail(err.error());
  return written;
}

Status DownloadFile(const Context& ctx, const std::string& path, const std::string& url,
                    const Expectation& expect) {
  Verifier verifier(expect);
  if (url.starts_with("http")) return DownloadFromHTTP(ctx, path, url, verifier);
  if (url.starts_with("s3")) return DownloadFromS3(ctx, path, url, verifier);
  return Errorf("unknow protocol: {}", url);
}

Status GetFile(const std::string& path, const std::string& url, const Context& ctx,
               const Expectation& expect) {
  auto started = std::chrono::steady_clock::now();
  log::Debug("file download has started");
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    std::error_code ec;
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (ec) log::Errorf("{}", ErrnoError("mkdir " + parent, ec.value()));
    }
  }
  Status err = IsURL(url) ? DownloadFile(ctx, path, url, expect) : CopyFile(path, url, ctx);
  log::Debugf("file downloaded ({})",
              utils::GoDuration(std::chrono::steady_clock::now() - started));
  return err;
}

}  // namespace tarvo::buildinst
