// A loopback HTTP mirror of an object-store bucket, for tests and benchmarks: a real HTTP/1.1
// server on 127.0.0.1 (a free port) that serves the files below a folder under their keys
// (relative paths with "/") and answers the bucket's address with its XML listing, as the
// build catalogue reads a mirror. Knobs make it fail on purpose: a fixed status for one path, a
// request that is never answered, a listing that is not XML, a listed entity tag or size that
// is not the file's.
//
//   MirrorServer mirror(repository_folder);
//   source = mirror.url();                  // "http://127.0.0.1:PORT/bucket"
//   GET source              -> the listing of every file, keys sorted byte by byte
//   GET source + "/" + key  -> the file, streamed, with its Content-Length; 404 when missing
//
// Files are streamed in pieces and never held whole, so files of hundreds of megabytes work.
// A file is answered with its entity tag (ETag) and honours "Range: bytes=N-" (206) unless an
// If-Range names another tag (then 200 with the whole file), as an object store does. Knobs
// cut an answer part way (`CutAfter`) or send it slowly (`SetPace`); `BytesSent` counts.
// Entity tags are computed as the object store computes them (`ObjectEtag`) and cached per
// path, size and modification time for the whole process, so a large file is hashed once.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/core/errors/error.h"
#include "lib/microservice/server/http_server.h"
#include "lib/microservice/server/http_test_client.h"

namespace tarvo::testing {

// Part size of the object store's multipart uploads, and so of its multipart entity tags.
inline constexpr std::uint64_t kEtagPartSize = 8388608;  // 8 MiB

namespace mirror_detail {

inline std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// One running MD5 computation.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // The 16-byte digest; the object starts over afterwards.
  std::string Final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

inline std::string HexOf(const std::string& raw) {
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

struct EtagKey {
  std::string path;
  std::uint64_t size;
  std::int64_t mtime_ns;
  auto operator<=>(const EtagKey&) const = default;
};

struct EtagCache {
  std::mutex mu;
  std::map<EtagKey, std::string> tags;
};

inline EtagCache& GlobalEtagCache() {
  static EtagCache cache;
  return cache;
}

inline std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Closes a file descriptor on every path out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

inline std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace mirror_detail

// The entity tag that the object store gives `file`, without quotes: the MD5 of the content in
// lower-case hex for a file of at most `kEtagPartSize` bytes; above that the multipart tag,
// the MD5 of the concatenated raw MD5 digests of its 8 MiB parts, "-" and the part count. Reads
// the file in pieces; cached per path, size and modification time. Errors name the file.
inline Result<std::string> ObjectEtag(const std::string& file) {
  using namespace mirror_detail;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", file, std::strerror(errno)));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errorf("stat {}: {}", file, std::strerror(errno)));
  EtagKey key{file, static_cast<std::uint64_t>(st.st_size), MtimeNs(st)};
  EtagCache& cache = GlobalEtagCache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.tags.find(key); it != cache.tags.end()) return it->second;
  }

  // One pass computes both forms; the size decides which one is the tag.
  Md5 whole, part, of_parts;
  std::uint64_t total = 0, in_part = 0, parts = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", file, std::strerror(errno)));
    }
    if (n == 0) break;
    whole.Update(buf.data(), static_cast<std::size_t>(n));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      std::size_t take =
          std::min<std::uint64_t>(static_cast<std::size_t>(n) - done, kEtagPartSize - in_part);
      part.Update(buf.data() + done, take);
      done += take;
      in_part += take;
      if (in_part == kEtagPartSize) {
        std::string digest = part.Final();
        of_parts.Update(digest.data(), digest.size());
        ++parts;
        in_part = 0;
      }
    }
    total += static_cast<std::uint64_t>(n);
  }
  if (in_part > 0) {
    std::string digest = part.Final();
    of_parts.Update(digest.data(), digest.size());
    ++parts;
  }
  std::string tag = total <= kEtagPartSize ? HexOf(whole.Final())
                                           : HexOf(of_parts.Final()) + "-" + std::to_string(parts);
  // The file changed while it was read: the tag is of no known state, so it is not kept.
  struct stat after {};
  if (::fstat(fd, &after) == 0 && static_cast<std::uint64_t>(after.st_size) == key.size &&
      MtimeNs(after) == key.mtime_ns && total == key.size) {
    std::lock_guard lock(cache.mu);
    cache.tags[key] = tag;
  }
  return tag;
}

class MirrorServer {
 public:
  static constexpr std::string_view kLastModified = "2026-01-02T03:04:05.000Z";

  // Serves `root` as the bucket `bucket` on 127.0.0.1 at once. The folder may be filled or
  // changed later: every request looks at it anew.
  explicit MirrorServer(std::string root, std::string bucket = "bucket")
      : state_(std::make_shared<State>(Canonical(root), std::move(bucket))) {
    httpserver::ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.handler = [state = state_](httpserver::ResponseWriter& w,
                                       const httpserver::Request& r) { state->Handle(w, r); };
    server_ = std::make_unique<httpserver::testing::RunningServer>(std::move(options));
    port_ = server_->listening() ? server_->port() : 0;
  }
  ~MirrorServer() { Stop(); }
  MirrorServer(const MirrorServer&) = delete;
  MirrorServer& operator=(const MirrorServer&) = delete;

  // "http://127.0.0.1:PORT/bucket": the repository source of the catalogue.
  std::string url() const { return fmt::format("http://127.0.0.1:{}/{}", port_, state_->bucket); }
  // The listening port; 0 when the server could not listen.
  int port() const { return port_; }

  // Answers every request for exactly `path` (the decoded request path, "/bucket" or
  // "/bucket/KEY") with `code` (100 to 999) and a short text. 0 ends the knob.
  void SetStatus(const std::string& path, int code) {
    std::lock_guard lock(state_->mu);
    if (code == 0) {
      state_->statuses.erase(path);
    } else {
      state_->statuses[path] = code;
    }
  }
  // Accepts requests for exactly `path` and leaves them unanswered until the knob is ended
  // (they are then served as usual), the client goes away or the server stops.
  void SetHang(const std::string& path, bool hang = true) {
    {
      std::lock_guard lock(state_->mu);
      if (hang) {
        state_->hung.insert(path);
      } else {
        state_->hung.erase(path);
      }
    }
    state_->cv.notify_all();
  }
  // Answers the listing with `text` (status 200) instead of the folder's listing; nullopt
  // restores the real one.
  void SetListingBody(std::optional<std::string> text) {
    std::lock_guard lock(state_->mu);
    state_->listing_body = std::move(text);
  }
  // Lists `etag` as the entity tag of `key`, written as given (a real store quotes it:
  // "\"0123...\""). The file itself is served unchanged.
  void SetEtag(const std::string& key, std::string etag) {
    std::lock_guard lock(state_->mu);
    state_->etags[key] = std::move(etag);
  }
  // Lists `size` as the size of `key`; the file itself is served unchanged.
  void SetSize(const std::string& key, std::uint64_t size) {
    std::lock_guard lock(state_->mu);
    state_->sizes[key] = size;
  }

  // The next answer with the content of `path` ends after `bytes` bytes of its body: the
  // connection is closed there, after `before_cut` ran (a test may change the file in it).
  void CutAfter(const std::string& path, std::uint64_t bytes,
                std::function<void()> before_cut = {}) {
    std::lock_guard lock(state_->mu);
    state_->cuts[path] = Cut{bytes, std::move(before_cut)};
  }
  // Sends the content of `path` in pieces of `piece` bytes with `pause` after each; a zero
  // piece ends the knob. The pause ends early when the server stops.
  void SetPace(const std::string& path, std::size_t piece, std::chrono::milliseconds pause) {
    std::lock_guard lock(state_->mu);
    if (piece == 0) {
      state_->paces.erase(path);
    } else {
      state_->paces[path] = Pace{piece, pause};
    }
  }
  // Body bytes of `path` handed to the connection so far (every answer together).
  std::uint64_t BytesSent(const std::string& path) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->sent.find(path);
    return it == state_->sent.end() ? 0 : it->second;
  }
  // The Range field of each request for `path`, in order ("" when it had none).
  std::vector<std::string> Ranges(const std::string& path) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->ranges.find(path);
    return it == state_->ranges.end() ? std::vector<std::string>{} : it->second;
  }

  // How many requests for exactly `path` arrived so far, answered or not.
  int RequestCount(const std::string& path) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->counts.find(path);
    return it == state_->counts.end() ? 0 : it->second;
  }

  // Closes the listener and every connection; requests left hanging end at once. Idempotent;
  // the port refuses connections afterwards.
  void Stop() {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
    }
    state_->cv.notify_all();
    std::lock_guard lock(stop_mu_);
    server_.reset();
  }

 private:
  struct Cut {
    std::uint64_t bytes;
    std::function<void()> before_cut;
  };
  struct Pace {
    std::size_t piece;
    std::chrono::milliseconds pause;
  };

  struct State {
    State(std::string root_folder, std::string bucket_name)
        : root(std::move(root_folder)), bucket(std::move(bucket_name)) {}

    const std::string root;  // canonical, without a trailing "/"
    const std::string bucket;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> statuses;
    std::set<std::string> hung;
    std::optional<std::string> listing_body;
    std::map<std::string, std::string> etags;
    std::map<std::string, std::uint64_t> sizes;
    std::map<std::string, int> counts;
    std::map<std::string, Cut> cuts;
    std::map<std::string, Pace> paces;
    std::map<std::string, std::uint64_t> sent;
    std::map<std::string, std::vector<std::string>> ranges;
    bool stopped = false;

    void Handle(httpserver::ResponseWriter& w, const httpserver::Request& r) {
      std::optional<int> status;
      {
        std::lock_guard lock(mu);
        ++counts[r.path];
      }
      if (!WaitWhileHung(r)) return;
      {
        std::lock_guard lock(mu);
        if (auto it = statuses.find(r.path); it != statuses.end()) status = it->second;
      }
      if (status) {
        httpserver::ReplyError(w, fmt::format("mirror: status {} for {}", *status, r.path),
                               *status);
        return;
      }
      if (r.method != "GET" && r.method != "HEAD") {
        w.Header().Set("Allow", "GET, HEAD");
        httpserver::ReplyError(w, "method not allowed", 405);
        return;
      }
      const std::string prefix = "/" + bucket;
      if (r.path == prefix || r.path == prefix + "/") {
        ServeListing(w);
      } else if (r.path.starts_with(prefix + "/")) {
        ServeObject(w, r, r.path.substr(prefix.size() + 1));
      } else {
        httpserver::NotFound(w, r);
      }
    }

    // False when the request is to be dropped unanswered (the server stops or the client
    // went away while it hung).
    bool WaitWhileHung(const httpserver::Request& r) {
      {
        std::lock_guard lock(mu);
        if (!hung.contains(r.path)) return !stopped;
      }
      // The cancel callback may run at once on this thread, so it is registered unlocked.
      auto gone = std::make_shared<bool>(false);
      CancelRegistration registration = r.ctx().OnCancel([this, gone] {
        {
          std::lock_guard lock(mu);
          *gone = true;
        }
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopped || *gone || !hung.contains(r.path); });
      return !stopped && !*gone;
    }

    void ServeListing(httpserver::ResponseWriter& w) {
      std::optional<std::string> body;
      {
        std::lock_guard lock(mu);
        body = listing_body;
      }
      if (!body) {
        auto listing = Listing();
        if (!listing) {
          httpserver::ReplyError(w, listing.error().text(), 500);
          return;
        }
        body = std::move(*listing);
      }
      w.Header().Set("Content-Type", "application/xml");
      w.Header().Set("Content-Length", std::to_string(body->size()));
      (void)w.Write(*body);
    }

    Result<std::string> Listing() {
      namespace fs = std::filesystem;
      std::vector<std::string> keys;
      std::error_code ec;
      fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
      for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;  // a broken link is no file: left out
        if (it->is_regular_file(type_ec)) {
          keys.push_back(it->path().lexically_relative(root).generic_string());
        }
      }
      if (ec) return Fail(Errorf("listing {}: {}", root, ec.message()));
      std::sort(keys.begin(), keys.end());

      std::map<std::string, std::string> etag_lies;
      std::map<std::string, std::uint64_t> size_lies;
      {
        std::lock_guard lock(mu);
        etag_lies = etags;
        size_lies = sizes;
      }
      std::string xml =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
      xml += fmt::format(
          "<Name>{}</Name><Prefix></Prefix><Marker></Marker><MaxKeys>{}</MaxKeys>"
          "<IsTruncated>false</IsTruncated>",
          mirror_detail::XmlEscape(bucket), std::max<std::size_t>(1000, keys.size()));
      for (const std::string& key : keys) {
        const std::string file = root + "/" + key;
        std::string etag;
        if (auto lie = etag_lies.find(key); lie != etag_lies.end()) {
          etag = lie->second;
        } else {
          auto tag = ObjectEtag(file);
          if (!tag) return Fail(tag.error());
          etag = "\"" + *tag + "\"";
        }
        std::uint64_t size = 0;
        if (auto lie = size_lies.find(key); lie != size_lies.end()) {
          size = lie->second;
        } else {
          size = fs::file_size(file, ec);
          if (ec) return Fail(Errorf("size of {}: {}", file, ec.message()));
        }
        xml += fmt::format(
            "<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>{}</ETag>"
            "<Size>{}</Size><StorageClass>STANDARD</StorageClass></Contents>",
            mirror_detail::XmlEscape(key), kLastModified, mirror_detail::XmlEscape(etag), size);
      }
      xml += "</ListBucketResult>";
      return xml;
    }

    // The file of `key`; 404 for a missing file, a folder, or a key that leaves the root
    // ("..", ".", empty elements, a link that points outside).
    void ServeObject(httpserver::ResponseWriter& w, const httpserver::Request& r,
                     std::string_view key) {
      namespace fs = std::filesystem;
      for (std::size_t start = 0;;) {
        std::size_t slash = key.find('/', start);
        std::string_view element = key.substr(start, slash - start);
        if (element.empty() || element == "." || element == "..") {
          httpserver::NotFound(w, r);
          return;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      std::error_code ec;
      std::string path = fs::weakly_canonical(fs::path(root) / key, ec).string();
      if (ec || !path.starts_with(root + "/")) {
        httpserver::NotFound(w, r);
        return;
      }
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      mirror_detail::FdCloser closer{fd};
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        httpserver::NotFound(w, r);
        return;
      }
      auto tag = ObjectEtag(path);
      const std::string etag = tag ? "\"" + *tag + "\"" : std::string();
      const std::string range = r.header.Get("Range");
      const std::string if_range = r.header.Get("If-Range");
      std::optional<Cut> cut;
      std::optional<Pace> pace;
      {
        std::lock_guard lock(mu);
        ranges[r.path].push_back(range);
        if (r.method == "GET") {
          if (auto it = cuts.find(r.path); it != cuts.end()) {
            cut = std::move(it->second);
            cuts.erase(it);
          }
        }
        if (auto it = paces.find(r.path); it != paces.end()) pace = it->second;
      }
      // "bytes=N-" of a file that has not changed: the part from N on.
      std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
      std::uint64_t from = 0;
      if (range.starts_with("bytes=") && range.ends_with("-") &&
          (if_range.empty() || if_range == etag)) {
        from = std::strtoull(range.c_str() + 6, nullptr, 10);
        if (from >= size) {
          w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
          httpserver::ReplyError(w, "range not satisfiable", 416);
          return;
        }
      }
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(size - from));
      w.Header().Set("Last-Modified", "Fri, 02 Jan 2026 03:04:05 GMT");
      w.Header().Set("Accept-Ranges", "bytes");
      if (!etag.empty()) w.Header().Set("ETag", etag);
      if (from > 0) {
        w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", from, size - 1, size));
        w.WriteHeader(206);
        if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return;
      }
      if (r.method == "HEAD") {
        w.WriteHeader(from > 0 ? 206 : 200);
        return;
      }
      std::vector<char> buf(pace ? pace->piece : 256 * 1024);
      std::uint64_t body_sent = 0;
      for (;;) {
        std::size_t want = buf.size();
        if (cut)
          want = static_cast<std::size_t>(std::min<std::uint64_t>(want, cut->bytes - body_sent));
        if (cut && want == 0) {
          (void)w.Flush();
          if (cut->before_cut) cut->before_cut();
          return;  // the body stays short of its Content-Length: the connection is closed
        }
        ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a read failure cuts the body short; the client sees it
        if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
        body_sent += static_cast<std::uint64_t>(n);
        {
          std::lock_guard lock(mu);
          sent[r.path] += static_cast<std::uint64_t>(n);
        }
        if (pace) {
          (void)w.Flush();
          std::unique_lock lock(mu);
          cv.wait_for(lock, pace->pause, [&] { return stopped; });
          if (stopped) return;
        }
      }
    }
  };

  static std::string Canonical(const std::string& root) {
    std::error_code ec;
    std::string path =
        std::filesystem::weakly_canonical(std::filesystem::absolute(root), ec).string();
    if (ec) path = root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }

  std::shared_ptr<State> state_;
  std::mutex stop_mu_;
  std::unique_ptr<httpserver::testing::RunningServer> server_;
  int port_ = 0;
};

}  // namespace tarvo::testing
