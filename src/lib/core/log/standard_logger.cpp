/*
 * Turns log calls into JSON or text lines and hands them to queues that write to an error stream,
 * an output stream or a rotating file. Log and Logf meet in Emit, which picks the queues under mu_
 * and pushes after releasing it. Level and format are atomics that can change at any time, while
 * the target, the output queue and the file hook change together under mu_. SetupStandardLogger
 * gathers the host and process fields once, builds the logger and makes it the process-wide one.
 */
#include "lib/core/log/standard_logger.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#if defined(__APPLE__)
#include <crt_externs.h>
#include <pthread.h>
#else
#include <sys/syscall.h>
#endif

namespace tarvo::log {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::int64_t ThreadNumber() {
#if defined(__APPLE__)
  std::uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return static_cast<std::int64_t>(id);
#else
  return static_cast<std::int64_t>(::syscall(SYS_gettid));
#endif
}

// Gives the numeric addresses in the resolver's order without duplicates. An empty host, a failed
// lookup or a result without usable addresses gives nullopt, so a returned list is never empty.
std::optional<std::vector<std::string>> ResolveHost(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    if (addr == nullptr || ::inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::nullopt;
  return out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the stream is gone: nobody to tell
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Line buffers reused by each thread; a huge line does not keep its memory.
std::string& LineBuffer(int which) {
  thread_local std::string buffers[2];
  std::string& b = buffers[which];
  // clear keeps the capacity, so a buffer above 65536 bytes is swapped for an empty one. The
  // returned reference holds its text until the same thread asks for the same index again, which
  // is why Emit uses 0 for JSON and 1 for text.
  if (b.capacity() > (64 << 10)) std::string().swap(b);
  b.clear();
  return b;
}

}  // namespace

// Case does not matter. Only these five names are known; others, such as "WARNING" or an empty
// string, give Info.
Level ParseLevel(std::string_view name) {
  std::string n = Upper(name);
  if (n == "ERROR") return Level::Error;
  if (n == "WARN") return Level::Warn;
  if (n == "INFO") return Level::Info;
  if (n == "DEBUG") return Level::Debug;
  if (n == "TRACE") return Level::Trace;
  return Level::Info;
}

std::string ProgramArgument() {
#if defined(__APPLE__)
  char** argv = *_NSGetArgv();
  return argv != nullptr && argv[0] != nullptr ? argv[0] : "";
#else
  return program_invocation_name != nullptr ? program_invocation_name : "";
#endif
}

ContextFields SystemContextFields(const AppInfo& app) {
  ContextFields f;
  f.meta = MetaFields(app);
  f.app_name = AppNameOf(app, ProgramArgument());
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back so that a name cut to fit still ends in a zero.
  if (::gethostname(host, sizeof host - 1) == 0) f.host = host;
  // The lookup may wait for a name server, so this function belongs in start-up and not on the
  // path of each line.
  auto addresses = ResolveHost(f.host);
  f.host_ip = HostIpText(addresses ? &*addresses : nullptr);
  f.logger = std::string(kLoggerText);
  f.process_id = ::getpid();
  f.thread = ThreadNumber();
  return f;
}

RotatingWriterOptions FileHookOptions(const Config& cfg) {
  RotatingWriterOptions o;
  std::string dir = cfg.LogDir.empty() ? "./logs" : cfg.LogDir;
  std::string name = cfg.LogFileName.empty() ? "app" : cfg.LogFileName;
  o.filename = dir + "/" + name + ".log";
  // The division drops the remainder: 25000000 and 25999999 both give 25.
  o.max_size_mb = cfg.LogRotateBytes == 0 ? 10 : cfg.LogRotateBytes / 1000000;
  o.max_backups = cfg.LogRotateMaxFiles <= 0
                      ? 1
                      : static_cast<int>(std::min<std::int64_t>(cfg.LogRotateMaxFiles, INT_MAX));
  o.max_age_days = cfg.LogRotateDuration <= 0
                       ? 30
                       : static_cast<int>(std::min<std::int64_t>(cfg.LogRotateDuration, INT_MAX));
  return o;
}

// json_ and text_ are built from the member fields_, since the parameter has been moved from.
// Output starts on the error stream, and a null cfg means the default settings.
StandardLogger::StandardLogger(const Config* cfg, ContextFields fields, LogStreams streams)
    : fields_(std::move(fields)),
      streams_(streams),
      json_(fields_),
      text_(fields_),
      err_queue_(std::make_shared<LineQueue>(
          [fd = streams.err_fd](std::string_view batch) { WriteAll(fd, batch); })),
      output_(err_queue_.get()) {
  const Config& c = cfg != nullptr ? *cfg : Config::Defaults();
  SetFormatter(c.Format);
  // Must come before SetTarget, which copies the current level into a new file hook.
  SetLogLevel(c.Level);
  SetTarget(c);
}

StandardLogger::~StandardLogger() = default;

void StandardLogger::Flush() {
  std::shared_ptr<LineQueue> file_queue;
  std::shared_ptr<LineQueue> out_queue;
  {
    std::lock_guard lock(mu_);
    // The copied handles keep the queues alive if SetTarget drops one meanwhile, and draining
    // outside mu_ lets other threads go on logging.
    if (hook_) file_queue = hook_->queue;
    out_queue = out_queue_;
  }
  if (file_queue) file_queue->Drain();
  err_queue_->Drain();
  if (out_queue) out_queue->Drain();
}

void StandardLogger::SetFormatter(const std::string& name) {
  text_format_.store(Upper(name) == "TEXT", std::memory_order_relaxed);
}

void StandardLogger::SetLogLevel(const std::string& name) {
  level_.store(static_cast<int>(ParseLevel(name)), std::memory_order_relaxed);
}

void StandardLogger::SetTarget(const Config& cfg) {
  // Locals are destroyed in reverse order, so this must be declared before the lock guard for its
  // destructor to run after the unlock.
  std::shared_ptr<LineQueue> dropped;  // drained and destroyed outside the lock
  std::lock_guard lock(mu_);
  // Choosing the file leaves output_ as it is, so lines go to the current stream as well as to the
  // file. A target other than FILE, in any case of letters, is taken as STDOUT.
  if (Upper(cfg.Target) == "FILE") {
    if (target_ == "FILE") return;  // the existing hook keeps its file, limits and level
    RotatingWriterOptions o = FileHookOptions(cfg);
    o.report_fd = streams_.err_fd;
    MakeDirs(o.filename.substr(0, o.filename.rfind('/')), 0755);  // a failure shows at write
    auto writer = std::make_shared<RotatingWriter>(std::move(o));
    auto queue =
        std::make_shared<LineQueue>([writer](std::string_view batch) { writer->Write(batch); });
    hook_ = FileHook{level(), std::move(writer), std::move(queue)};
    target_ = "FILE";
    return;
  }
  if (target_ != "STDOUT") {
    // The queue is created once and then kept, so the raw pointer in output_ stays valid through
    // later target changes.
    if (!out_queue_) {
      out_queue_ = std::make_shared<LineQueue>(
          [fd = streams_.out_fd](std::string_view batch) { WriteAll(fd, batch); });
    }
    output_ = out_queue_.get();
    if (hook_) dropped = std::move(hook_->queue);  // drains into the writer it holds
    hook_.reset();
    target_ = "STDOUT";
  }
}

void StandardLogger::UpdateSettings(const Configurable& settings) {
  // The pointer form of dynamic_cast gives null for another kind of settings, and the logger then
  // stays unchanged.
  const auto* cfg = dynamic_cast<const Config*>(&settings);
  if (cfg == nullptr) return;
  SetLogLevel(cfg->Level);
  SetFormatter(cfg->Format);
  SetTarget(*cfg);
}

std::string StandardLogger::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

std::optional<Level> StandardLogger::file_level() const {
  std::lock_guard lock(mu_);
  if (!hook_) return std::nullopt;
  return hook_->level;
}

std::shared_ptr<RotatingWriter> StandardLogger::file_writer() const {
  std::lock_guard lock(mu_);
  return hook_ ? hook_->writer : nullptr;
}

void StandardLogger::Log(Level level, std::vector<Arg> args, const std::source_location& where) {
  // LogAt checks the level as well, but a caller holding the logger itself can come here directly.
  if (!Enabled(level)) return;
  try {
    Emit(level, PlainMessage(std::move(args)), where);
  } catch (...) {
  }
}

void StandardLogger::Logf(Level level, std::string text, const std::source_location& where) {
  if (!Enabled(level)) return;
  try {
    Emit(level, TextMessage(std::move(text)), where);
  } catch (...) {
  }
}

void StandardLogger::Emit(Level level, const MessageRecord& message,
                          const std::source_location& where) noexcept {
  try {
    std::string source = SourceText(where);
    // The entry only points at the message, so it must not outlive this call.
    Entry e{level, std::chrono::system_clock::now(), &message, source};
    LineQueue* output;
    std::shared_ptr<LineQueue> file;
    {
      std::lock_guard lock(mu_);
      output = output_;
      // Lower numbers are more severe: a hook at Info (4) takes Error (2) and skips Debug (5). The
      // shared copy keeps the queue alive if the target changes before the push.
      if (hook_ && static_cast<int>(level) <= static_cast<int>(hook_->level)) file = hook_->queue;
    }
    // An error line is out before the caller goes on: it may be the last one.
    bool wait = static_cast<int>(level) <= static_cast<int>(Level::Error);
    // The file always gets JSON; the same bytes serve the output stream when it is JSON too.
    std::string& json = LineBuffer(0);
    if (file) {
      json_.Append(json, e);
      file->Push(json, wait);
    }
    if (text_format_.load(std::memory_order_relaxed)) {
      std::string& text = LineBuffer(1);
      text_.Append(text, e);
      output->Push(text, wait);
    } else {
      // With a file hook in play the buffer already holds this line, and a second Append would
      // double it.
      if (!file) json_.Append(json, e);
      output->Push(json, wait);
    }
  } catch (...) {
    // Out of memory while formatting: this line is lost, the caller goes on.
  }
}

std::shared_ptr<StandardLogger> SetupStandardLogger(const Config* cfg, const AppInfo* app) {
  Config c = cfg != nullptr ? *cfg : Config::Defaults();
  AppInfo a = app != nullptr ? *app : AppInfo{};
  auto logger = std::make_shared<StandardLogger>(&c, SystemContextFields(a));
  // SetLogger also stores a shared handle, so the logger lives on when the caller drops the
  // returned one.
  SetLogger(logger);
  return logger;
}

}  // namespace tarvo::log
