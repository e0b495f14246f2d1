#include "lib/microservice/transport/http/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/core/build/settings.h"

namespace tarvo::httpclient {
namespace {

// Bytes held between the transfer and a slow reader before the transfer waits.
constexpr std::size_t kMaxBuffered = std::size_t(1) << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The extra trusted roots of the `CAFile` setting, read once per file name.
std::vector<X509*> ExtraRoots() {
  static std::mutex mu;
  static std::string loaded_path;
  static std::vector<X509*> roots;
  std::lock_guard lock(mu);
  const std::string path = build::GetSettings().CAFile;
  if (path == loaded_path) return roots;
  for (X509* c : roots) X509_free(c);
  roots.clear();
  loaded_path = path;
  if (path.empty()) return roots;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) roots.push_back(c);
    std::fclose(f);
  }
  return roots;
}

CURLcode AddExtraRoots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : ExtraRoots()) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  return CURLE_OK;
}

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  bool headers_ready = false;
  std::string proto, status;
  int status_code = 0;
  HeaderList headers;
  std::int64_t content_length = -1;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool finished = false;
  bool aborted = false;
  Error error;
  Context ctx;
  std::thread worker;

  void Abort() {
    {
      std::lock_guard lock(mu);
      aborted = true;
    }
    cv.notify_all();
  }
  void Join() {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  std::lock_guard lock(t->mu);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim 1xx): start over.
    t->headers.clear();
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
    t->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::unique_lock lock(t->mu);
  t->headers_ready = true;
  t->cv.notify_all();
  t->cv.wait(lock, [&] { return t->aborted || t->buffered < kMaxBuffered; });
  if (t->aborted) return 0;  // makes curl stop the transfer
  t->chunks.emplace_back(data, size * n);
  t->buffered += size * n;
  t->cv.notify_all();
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  return t->aborted || t->ctx.Done() ? 1 : 0;
}

class CurlBodyReader : public BodyReader {
 public:
  explicit CurlBodyReader(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBodyReader() override { Close(); }

  Result<std::size_t> Read(std::span<char> out) override {
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, [&] { return !t_->chunks.empty() || t_->finished || t_->aborted; });
    if (t_->aborted && t_->chunks.empty()) return Fail(Error::New("http: read on closed response body"));
    if (!t_->chunks.empty()) {
      std::string& front = t_->chunks.front();
      std::size_t k = std::min(out.size(), front.size());
      std::memcpy(out.data(), front.data(), k);
      front.erase(0, k);
      t_->buffered -= k;
      if (front.empty()) t_->chunks.pop_front();
      t_->cv.notify_all();
      return k;
    }
    if (t_->error) return Fail(t_->error);
    return std::size_t{0};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    t_->Abort();
    t_->Join();
  }

 private:
  std::shared_ptr<Transfer> t_;
  bool closed_ = false;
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

void Perform(const std::shared_ptr<Transfer>& t, const Request& r) {
  CURL* easy = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : r.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_slist* connect_to = nullptr;
  for (const auto& e : build::GetSettings().Resolve) connect_to = curl_slist_append(connect_to, e.c_str());

  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (r.decode_content) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (r.path_as_is) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraRoots);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());
  if (r.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(r.timeout.count()));
  if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET" || !r.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
  }

  CURLcode rc = curl_easy_perform(easy);
  {
    std::lock_guard lock(t->mu);
    if (rc != CURLE_OK && !t->error) {
      std::string why;
      if (t->ctx.Done()) {
        why = t->ctx.Err().text();
      } else if (t->aborted) {
        why = "http: read on closed response body";
      } else {
        why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      }
      t->error = Errorf("{} \"{}\": {}", r.method, r.url, why);
    }
    t->finished = true;
  }
  t->cv.notify_all();
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(easy);
}

}  // namespace

Result<Response> Do(Request request) {
  GlobalInit();
  auto t = std::make_shared<Transfer>();
  t->ctx = request.ctx;
  if (request.method.empty()) request.method = "GET";
  auto cancel = request.ctx.OnCancel([t] { t->Abort(); });
  t->worker = std::thread([t, r = std::move(request)] { Perform(t, r); });
  {
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->headers_ready || t->finished; });
    if (t->finished && t->error && t->status_code == 0) {
      Error e = t->error;
      lock.unlock();
      t->Join();
      return Fail(e);
    }
  }
  Response out;
  {
    std::lock_guard lock(t->mu);
    out.proto = t->proto;
    out.status_code = t->status_code;
    out.status = t->status;
    out.headers = t->headers;
    out.content_length = t->content_length;
  }
  out.body = std::make_unique<CurlBodyReader>(t);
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
