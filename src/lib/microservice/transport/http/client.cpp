#include "lib/microservice/transport/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/microservice/transport/http/proxy.h"

namespace tarvo::httpclient {
namespace {

// Bytes held between the transfer and a slow reader before the transfer waits.
constexpr std::size_t kMaxBuffered = std::size_t(1) << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificates of one `CAFile`, freed with the last holder.
struct RootSet {
  RootSet() = default;
  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;
  ~RootSet() {
    for (X509* c : certs) X509_free(c);
  }
  std::string path;
  std::vector<X509*> certs;
};

// The extra trusted roots of the CA file at `path`, read once per file name. A caller holds its
// set while it uses the certificates: a request with another file meanwhile replaces the cached
// set without freeing what the caller still reads, and the cached set goes with the process (its
// certificates are freed then, not left behind).
std::shared_ptr<const RootSet> ExtraRoots(const std::string& path) {
  static std::mutex mu;
  static std::shared_ptr<const RootSet> cached = std::make_shared<RootSet>();
  std::lock_guard lock(mu);
  if (path == cached->path) return cached;
  auto roots = std::make_shared<RootSet>();
  roots->path = path;
  if (!path.empty()) {
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) roots->certs.push_back(c);
      std::fclose(f);
    }
    ERR_clear_error();  // the end of the file leaves an error behind
  }
  cached = roots;
  return cached;
}

// Adds the roots of the request's CA file; with roots of the request's own, those replace the
// system's.
CURLcode AddExtraRoots(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* request = static_cast<const Request*>(user);
  const TlsOptions* tls = request->tls.get();
  if (tls != nullptr) {
    X509_STORE* own = X509_STORE_new();
    if (own == nullptr) return CURLE_OUT_OF_MEMORY;
    if (BIO* bio =
            BIO_new_mem_buf(tls->roots_pem.data(), static_cast<int>(tls->roots_pem.size()))) {
      while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(own, c);
        X509_free(c);
      }
      BIO_free(bio);
    }
    ERR_clear_error();                 // the end of the PEM text leaves an error behind
    SSL_CTX_set_cert_store(ctx, own);  // frees the store with the system's roots
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto extra = ExtraRoots(request->network.ca_file);
  for (X509* c : extra->certs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  return CURLE_OK;
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One exchange, driven by the thread that calls Do or reads the body: there is no thread of the
// transfer's own. libcurl runs only inside Drive, which waits in curl_multi_poll; the end of the
// request's context wakes that wait (curl_multi_wakeup) and ends the transfer.
struct Transfer {
  Request request;  // kept: libcurl reads the URL and the body from it
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CancelRegistration on_cancel;  // withdrawn in the destructor before the handles go

  bool headers_ready = false;  // the first body byte (or the end) has arrived
  std::string proto, status;
  int status_code = 0;
  HeaderList headers_received;
  std::int64_t content_length = -1;
  std::string pending;  // body bytes not read yet, from `offset`
  std::size_t offset = 0;
  bool paused = false;  // the write callback paused the transfer: `pending` was full
  bool finished = false;
  Error error;

  ~Transfer() {
    on_cancel = CancelRegistration();
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }

  std::size_t Available() const { return pending.size() - offset; }

  void SetError(std::string why, Error cause = {}) {
    if (!error.ok()) return;
    std::string text = fmt::format("{} \"{}\": {}", request.method, request.url, why);
    error =
        !cause.ok() ? Error::Wrap(std::move(cause), std::move(text)) : Error::New(std::move(text));
  }

  // Runs the transfer until `ready()` holds or the transfer has ended.
  template <typename Ready>
  void Drive(Ready ready) {
    while (!ready() && !finished) {
      if (request.ctx.Done()) {
        SetError(request.ctx.Err().text(), request.ctx.Err());
        finished = true;
        break;
      }
      if (paused && Available() == 0) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);  // may deliver the held piece at once
        continue;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        SetError(curl_multi_strerror(mc));
        finished = true;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURLcode rc = msg->data.result;
        if (rc != CURLE_OK) {
          if (request.ctx.Done()) {
            SetError(request.ctx.Err().text(), request.ctx.Err());
          } else {
            SetError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
          }
        }
        finished = true;
      }
      if (ready() || finished) break;
      if (running == 0 && !paused) {
        finished = true;
        break;
      }
      // At most a second: libcurl's own time-outs shorten the wait, a cancel ends it.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (finished) headers_ready = true;
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim 1xx): start over.
    t->headers_received.clear();
    t->content_length = -1;
    std::string l = Trim(line);
    auto sp = l.find(' ');
    t->proto = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : l.substr(sp + 1);
    t->status_code = std::atoi(rest.c_str());
    t->status = Trim(rest);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      t->content_length = std::atoll(value.c_str());
    }
    t->headers_received.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->headers_ready = true;
  if (t->Available() >= kMaxBuffered) {
    t->paused = true;  // libcurl keeps this piece and delivers it again after the pause
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->offset == t->pending.size()) {
    t->pending.clear();
    t->offset = 0;
  }
  t->pending.append(data, size * n);
  return size * n;
}

class CurlBodyReader : public BodyReader {
 public:
  explicit CurlBodyReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBodyReader() override { Close(); }

  Result<std::size_t> Read(std::span<char> out) override {
    if (!t_) return Fail(Error::New("http: read on closed response body"));
    t_->Drive([&] { return t_->Available() > 0; });
    if (t_->Available() > 0) {
      std::size_t k = std::min(out.size(), t_->Available());
      std::memcpy(out.data(), t_->pending.data() + t_->offset, k);
      t_->offset += k;
      return k;
    }
    if (!t_->error.ok()) return Fail(t_->error);
    return std::size_t{0};
  }

  void Close() override { t_.reset(); }

 private:
  std::unique_ptr<Transfer> t_;
};

class PrefixReader : public BodyReader {
 public:
  PrefixReader(std::string prefix, std::unique_ptr<BodyReader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  Result<std::size_t> Read(std::span<char> out) override {
    if (offset_ < prefix_.size()) {
      std::size_t k = std::min(out.size(), prefix_.size() - offset_);
      std::memcpy(out.data(), prefix_.data() + offset_, k);
      offset_ += k;
      return k;
    }
    if (!rest_) return std::size_t{0};
    return rest_->Read(out);
  }
  void Close() override {
    if (rest_) rest_->Close();
  }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::unique_ptr<BodyReader> rest_;
};

// Prepares the handles of `t` for its request.
void Setup(Transfer& t) {
  const Request& r = t.request;
  t.multi = curl_multi_init();
  t.easy = curl_easy_init();
  CURL* easy = t.easy;
  t.headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : r.headers)
    t.headers = curl_slist_append(t.headers, fmt::format("{}: {}", k, v).c_str());
  for (const auto& e : r.network.resolve) {
    t.connect_to = curl_slist_append(t.connect_to, e.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
  if (t.connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t.connect_to);
  // Chosen by the one proxy rule rather than by libcurl's own reading of the environment; an
  // empty text makes the connection direct.
  const std::string proxy =
      r.direct ? std::string() : ProxyForUrl(r.network.proxy, r.network.proxy_env, r.url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (r.decode_content) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (r.path_as_is) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraRoots);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<Request*>(&r));
  if (r.tls && r.tls->insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (r.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(r.timeout.count()));
  if (r.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(r.connect_timeout.count()));
  }
  if (r.stall_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long((r.stall_timeout.count() + 999) / 1000));
  }
  if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET" || !r.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
  }
  curl_multi_add_handle(t.multi, easy);
  t.on_cancel = r.ctx.OnCancel([multi = t.multi] { curl_multi_wakeup(multi); });
}

}  // namespace

Network NetworkOf(const build::Settings& settings) {
  return Network{.ca_file = settings.CAFile,
                 .resolve = settings.Resolve,
                 .proxy = settings.Proxy,
                 .proxy_env = settings.ProxyEnv};
}

Result<Response> Do(Request request) {
  GlobalInit();
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  if (t->request.method.empty()) t->request.method = "GET";
  Setup(*t);
  t->Drive([&] { return t->headers_ready; });
  if (t->finished && !t->error.ok() && t->status_code == 0) return Fail(t->error);
  Response out;
  out.proto = t->proto;
  out.status_code = t->status_code;
  out.status = t->status;
  out.headers = t->headers_received;
  out.content_length = t->content_length;
  out.body = std::make_unique<CurlBodyReader>(std::move(t));
  return out;
}

Result<std::string> ReadAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(Errorf("body larger than {} bytes", limit));
    out.append(buf, *n);
  }
}

std::unique_ptr<BodyReader> MemoryReader(std::string prefix, std::unique_ptr<BodyReader> rest) {
  return std::make_unique<PrefixReader>(std::move(prefix), std::move(rest));
}

}  // namespace tarvo::httpclient
