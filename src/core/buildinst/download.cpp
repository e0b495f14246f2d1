/*
 * Brings one build file to a local path and checks it against what the listing said. GetFile
 * prepares the parent folder, then copies a local file or hands a URL to DownloadFile, which picks
 * the HTTP or S3 opener and runs Fetch. Fetch asks the opener for the whole file, asks again for
 * the rest when the body breaks off, and passes the bytes through a Verifier on their way to disk.
 * Both openers answer with a Part, so the resume rules are the same for either source. SaveBody
 * stands apart: it writes an already opened body once, without resuming or checking.
 */
#include "core/buildinst/download.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/buildinst/catalogue.h"
#include "core/buildinst/checksum.h"
#include "core/buildinst/files.h"
#include "core/buildinst/s3_source.h"
#include "core/buildinst/transfer_limits.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/progress/progress.h"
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
    // The size is used only when it is plain digits and at most 18 of them: the largest 64-bit
    // value has 19 digits, so stoll cannot overflow. Otherwise size_ stays unset and the size is
    // not compared.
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
    // The shape of the tag picks the hash. 32 hex digits are a plain MD5; 32 hex digits, a dash
    // and at least one digit are a multipart tag. Anything else, such as a weak tag starting with
    // W/, is no content hash and is only logged.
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

  // Bytes must arrive in file order and once each, since a hash cannot be rewound. That is why a
  // download that starts over needs a new Verifier.
  void Update(std::string_view data) {
    written_ += static_cast<std::int64_t>(data.size());
    if (md5_) md5_->Update(data);
    if (multipart_) multipart_->Update(data);
  }

  // The mismatch, or no error.
  Status Check(const std::string& url) {
    // The size goes first: it gives the clearer message for a truncated file and needs no hash to
    // be finished.
    if (size_ && *size_ != written_) {
      return Errorf("build verification failed for {}: {} bytes downloaded, the listing says {}",
                    url, written_, *size_);
    }
    std::string got;
    if (md5_) got = md5_->HexDigest();
    if (multipart_) {
      // substr(33) skips the 32 digits and the dash, leaving the part count. A 20 MiB file hashed
      // here in 8 MiB parts ends in "-3"; a tag made with 5 MiB parts ends in "-4", so the two
      // hashes are not comparable.
      got = multipart_->Tag();
      // A tag of another part size cannot be recomputed: the part counts tell.
      if (got.substr(33) != tag_.substr(33)) {
        log::Infof("entity tag {} was made with parts of another size; only the size is checked",
                   tag_);
        return {};
      }
    }
    // `got` is empty when the listing gave no usable checksum; the size check above is then the
    // whole verification.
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

// One answer of the repository: the file from `offset` on.
struct Part {
  int status = 0;           // 200: the whole file; 206: the part from `offset`
  std::int64_t offset = 0;  // where the body begins in the file
  std::int64_t total = -1;  // the file's size; -1 when the answer does not say
  std::string etag{};       // the answer's entity tag, as sent
  std::unique_ptr<httpclient::BodyReader> body{};  // null unless 200 or 206
};

// Asks for the file from `offset` on, on condition that its entity tag is still `etag`; offset
// 0 with an empty tag asks for the whole file unconditionally.
using Opener = std::function<Result<Part>(std::int64_t offset, const std::string& etag)>;

constexpr auto kFirstResumePause = std::chrono::milliseconds(500);
constexpr auto kLongestResumePause = std::chrono::seconds(8);

// The setting limits resume requests for one download. A value that does not parse gives 5, larger
// ones are cut to 100, and 0 turns resuming off.
int ResumeAttempts(const build::Settings& settings) {
  auto n = build::ParseByteCount("DownloadResumeAttempts", settings.DownloadResumeAttempts);
  if (!n) return 5;
  return static_cast<int>(std::min<std::uint64_t>(*n, 100));
}

const std::string* FindHeader(const httpclient::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    // Header names are case-insensitive in HTTP. The returned pointer refers into `r`, so it is
    // valid only while that response keeps its headers.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return &v;
  }
  return nullptr;
}

// "bytes 100-199/200" -> first byte and size (-1 for "*").
bool ParseContentRange(const std::string& text, std::int64_t& first, std::int64_t& total) {
  long long a = -1, b = -1, t = -1;
  if (std::sscanf(text.c_str(), "bytes %lld-%lld/%lld", &a, &b, &t) < 2 || a < 0) return false;
  first = a;
  total = t;
  return true;
}

Result<Part> OpenHTTP(const Context& ctx, const build::Settings& settings, const std::string& url,
                      std::int64_t offset, const std::string& etag) {
  httpclient::Request req;
  req.network = httpclient::NetworkOf(settings);
  req.url = url;
  req.ctx = ctx;
  BoundRepositoryRequest(req);
  req.decode_content = false;  // byte offsets count the file as stored
  // The first 1000 bytes being on disk, the header reads "bytes=1000-". If-Range makes the server
  // send the whole file with status 200 when the tag no longer matches, so old and new content are
  // not joined.
  if (offset > 0) {
    req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    req.headers.emplace_back("If-Range", etag);
  }
  auto resp = httpclient::Do(std::move(req));
  if (!resp) return Fail(resp.error());
  Part part;
  part.status = resp->status_code;
  if (const std::string* tag = FindHeader(*resp, "ETag")) part.etag = *tag;
  if (part.status == 200) {
    // For a whole answer the content length is the file size. For a partial one it would be just
    // the remainder, so the size is taken from Content-Range instead.
    part.total = resp->content_length;
  } else if (part.status == 206) {
    const std::string* range = FindHeader(*resp, "Content-Range");
    if (range == nullptr || !ParseContentRange(*range, part.offset, part.total)) {
      part.status = 416;  // a part that cannot be placed: start over
    }
  }
  if (part.status == 200 || part.status == 206) {
    part.body = std::move(resp->body);
  } else {
    // Other statuses leave part.body null, as Part promises, so the body has to be closed here.
    resp->body->Close();
  }
  return part;
}

Result<Part> OpenS3(const Context& ctx, const build::Settings& settings, const std::string& url,
                    std::int64_t offset, const std::string& etag) {
  auto object = OpenS3Build(settings, url, ctx, {.offset = offset, .if_match = etag});
  if (!object) {
    // A failed condition means that the file changed, not that the request failed. Passing it on
    // as status 412 lets Fetch start over without a pause.
    if (object.error().Is(awss3::ErrPreconditionFailed())) return Part{.status = 412};
    return Fail(object.error());
  }
  Part part{.status = object->status,
            .offset = object->offset,
            .total = object->status == 206 ? object->total : object->content_length,
            .etag = object->etag,
            .body = std::move(object->body)};
  return part;
}

// A tag that guards a resumed request: strong tags only (If-Range compares strongly).
bool Guards(const std::string& etag) { return !etag.empty() && !etag.starts_with("W/"); }

// Streams the file into `path` through the verifier, resuming a broken transfer from where it
// broke (at most DownloadResumeAttempts requests, with growing pauses that the context ends).
// A file that changed meanwhile (another tag, 412, or a whole answer) is fetched again from
// the start. A file that fails the check is removed.
Status Fetch(const Context& ctx, const std::string& path, const std::string& url,
             const Expectation& expect, int max_attempts, const Opener& open,
             std::string_view refused) {
  // The request is made before the local file is opened, so a refused or failed one leaves an
  // existing file at `path` untouched. This first request is not retried; resuming applies once a
  // body has begun.
  auto first = open(0, "");
  if (!first) return first.error();
  if (first->status != 200) {
    if (first->body) first->body->Close();
    return Error::New(std::string(refused));
  }
  Part part = std::move(*first);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    Error err = ErrnoError("open " + path, errno);
    part.body->Close();
    return err;
  }
  std::optional<Verifier> verifier;
  verifier.emplace(expect);
  // The tag of the running answer, not the listed one, guards resuming: it identifies the very
  // content whose first bytes are on disk.
  std::string etag = part.etag;
  std::int64_t total = part.total;
  std::int64_t received = 0;
  int attempts = 0;
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstResumePause);
  std::vector<char> buf(kCopyBufferBytes);

  auto start_over = [&](Part& whole) -> Status {
    // Both calls are needed. ftruncate does not move the write position, so after 300 received
    // bytes the next write would land at 300 and leave zeros in front of it.
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
      return ErrnoError("truncate " + path, errno);
    }
    log::Infof("downloading {} again from the start", url);
    // Hash state, byte count, tag and size all belong to the old content and have to be replaced
    // together.
    verifier.emplace(expect);
    received = 0;
    etag = whole.etag;
    total = whole.total;
    return {};
  };

  for (;;) {
    Status broke;
    for (;;) {
      auto n = part.body->Read(buf);
      if (!n) {
        broke = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      std::string_view piece(buf.data(), *n);
      verifier->Update(piece);
      if (Status err = WriteAll(fd.get(), piece, path); !err.ok()) {
        part.body->Close();
        return err;
      }
      // Counted after the write, so `received` is the number of bytes on disk and the exact offset
      // from which to resume.
      received += static_cast<std::int64_t>(*n);
      progress::Report(ctx, received, total);
    }
    part.body->Close();
    // Only a read error counts as a break. A body that ends early without an error leaves the loop
    // here and is left to the size check.
    if (broke.ok()) break;

    // The transfer broke: ask for the rest, or for the whole file when it cannot be asked for
    // the rest or has changed.
    bool from_zero = !Guards(etag);
    bool pause_first = true;
    bool resumed = false;
    while (!resumed) {
      // Cancelling ends the retries with the error that broke the transfer.
      if (ctx.Done()) return broke;
      // `attempts` runs over the whole download and is not reset by a successful resume, so a
      // connection that keeps breaking ends too. With resuming turned off the error is returned
      // without the note about giving up.
      if (attempts >= max_attempts) {
        if (max_attempts == 0) return broke;
        return WrapErrorf(broke.error(), "{} (gave up after {} attempts to resume)", broke,
                          attempts);
      }
      ++attempts;
      if (pause_first) {
        log::Warnf("download of {} broke after {} bytes: {}; resuming in {} (attempt {} of {})",
                   url, received, broke, utils::GoDuration(pause), attempts, max_attempts);
        if (ctx.WaitFor(pause)) return broke;
        // The pause doubles up to 8 seconds and is not reset either. Five attempts wait 0.5, 1, 2,
        // 4 and 8 seconds, 15.5 in total.
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestResumePause);
      }
      pause_first = true;
      // When nothing was received yet, `offset` is 0 as well and the tag is left out, which makes
      // this an ordinary request for the whole file.
      const std::int64_t offset = from_zero ? 0 : received;
      auto next = open(offset, offset == 0 ? std::string() : etag);
      // A failed request uses up an attempt and becomes the error reported if the attempts run
      // out.
      if (!next) {
        broke = Fail(next.error());
        continue;
      }
      // The part is appended only if it starts exactly at the end of what is on disk and its tag,
      // where sent, is the same. The file position is already there, so no seek is needed.
      if (next->status == 206 && next->offset == offset &&
          (next->etag.empty() || next->etag == etag)) {
        part = std::move(*next);
        if (part.total > 0) total = part.total;
        resumed = true;
      } else if (next->status == 200) {
        // A whole answer is accepted even if a part was asked for; what is on disk is then thrown
        // away before reading goes on.
        part = std::move(*next);
        if (Status err = start_over(part); !err.ok()) {
          part.body->Close();
          return err;
        }
        resumed = true;
      } else if (next->status == 206 || next->status == 412 || next->status == 416) {
        // The range cannot be used, so the next request is unconditional. It skips the pause but
        // still counts as an attempt, which keeps this from repeating without end.
        if (next->body) next->body->Close();
        from_zero = true;  // changed meanwhile: the whole file again, at once
        pause_first = false;
      } else if (next->status >= 500) {
        // Server errors may pass, so they are retried after a pause; the remaining statuses end
        // the download at once.
        broke = Errorf("GET \"{}\": status {}", url, next->status);
      } else {
        return Error::New(std::string(refused));
      }
    }
  }
  // Closed by hand because some file systems report a failed write only at close, and before the
  // check so that a mismatch removes a finished file.
  if (int e = fd.Close(); e != 0) return ErrnoError("close " + path, e);
  log::Debugf("downloaded {} bytes", verifier->written());
  // Only a mismatch removes the file. A download that gives up earlier leaves its partial content
  // at `path`, and the next Fetch that opens it truncates it.
  if (Status bad = verifier->Check(url); !bad.ok()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Errorf("{}; the downloaded file was removed", bad);
  }
  return {};
}

}  // namespace

// Writes the body to `path`, replacing what is there, and returns the number of bytes written. The
// body is closed on each return path, while a partly written file stays after an error. `observe`
// may be empty.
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
    // The observer sees a piece before it is written, so after a write error it may have seen more
    // than the file holds.
    if (observe) observe(piece);
    if (err = WriteAll(fd.get(), piece, path); !err.ok()) break;
    written += static_cast<std::int64_t>(*n);
  }
  body.Close();
  // The descriptor is closed in any case, but a close error is reported only if nothing failed
  // earlier, so the first cause is kept.
  if (int e = fd.Close(); e != 0 && err.ok()) err = ErrnoError("close " + path, e);
  if (!err.ok()) return Fail(err.error());
  return written;
}

Status DownloadFile(const Context& ctx, const build::Settings& settings, const std::string& path,
                    const std::string& url, const Expectation& expect) {
  // The prefix covers "https" too. The openers capture by reference, which works because Fetch
  // uses them only during this call.
  if (url.starts_with("http")) {
    return Fetch(
        ctx, path, url, expect, ResumeAttempts(settings),
        [&](std::int64_t offset, const std::string& etag) {
          return OpenHTTP(ctx, settings, url, offset, etag);
        },
        "no such build");
  }
  if (url.starts_with("s3")) {
    return Fetch(
        ctx, path, url, expect, ResumeAttempts(settings),
        [&](std::int64_t offset, const std::string& etag) {
          return OpenS3(ctx, settings, url, offset, etag);
        },
        "no such build");
  }
  return Errorf("unknow protocol: {}", url);
}

Status GetFile(const build::Settings& settings, const std::string& path, const std::string& url,
               const Context& ctx, const Expectation& expect) {
  auto started = std::chrono::steady_clock::now();
  log::Debug("file download has started");
  // A bare file name has no parent to make, and for "/file" the slash is at 0 and the parent is
  // the root.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    std::error_code ec;
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      // Only logged: if the folder is really missing, opening the file below fails and that error
      // reaches the caller.
      if (ec) log::Errorf("{}", ErrnoError("mkdir " + parent, ec.value()));
    }
  }
  // For a local source `url` is a plain path and `expect` is not used, so the copy is not compared
  // with the listing.
  Status err =
      IsURL(url) ? DownloadFile(ctx, settings, path, url, expect) : CopyFile(path, url, ctx);
  log::Debugf("file downloaded ({})",
              utils::GoDuration(std::chrono::steady_clock::now() - started));
  return err;
}

}  // namespace tarvo::buildinst
