/*
 * Carries one request and one answer per connection over a Unix socket named after the label. The
 * supervisor listens, reads a verb and sends a reply; a command does all of its part in Ask. The
 * end of the answer is marked by closing the connection, so the payload needs no length or
 * escaping. Both sides build the address the same way and read against a fixed deadline, so a
 * silent peer cannot hold them for ever.
 */
#include "ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvo::launchctl {
namespace {

constexpr std::size_t kMaxVerb = 32;
// 1 MiB; Ask stops reading once an answer has grown beyond this.
constexpr std::size_t kMaxReply = 1 << 20;

Result<sockaddr_un> AddressOf(const StateDir& dir, const std::string& label) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.ShortPathOf(label + ".sock");
  // The comparison is >= because the terminating zero needs a byte too: with the 108 bytes Linux
  // has, 107 characters still fit.
  if (path.size() >= sizeof addr.sun_path) return Fail(Errorf("socket name too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// send may take only part of the data, so the rest is sent again until nothing is left. False
// means that the peer is gone or the socket failed.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "error 113 not loaded" gives code 113 and the text "not loaded". An answer without a line feed
// was cut off and is an error, not an empty reply.
Result<Reply> ParseReply(const std::string& raw) {
  auto eol = raw.find('\n');
  if (eol == std::string::npos) return Fail(Error::New("the supervisor ended without answering"));
  std::string head = raw.substr(0, eol);
  Reply reply;
  if (head == "ok") {
    reply.text = raw.substr(eol + 1);
    return reply;
  }
  if (!head.starts_with("error ")) {
    return Fail(Errorf("unexpected answer from the supervisor: {}", head));
  }
  reply.ok = false;
  char* end = nullptr;
  // Skips the six characters of "error "; `end` then points at the blank before the text.
  reply.code = static_cast<int>(std::strtol(head.c_str() + 6, &end, 10));
  reply.text = (end != nullptr && *end == ' ') ? std::string(end + 1) : std::string();
  // A code of zero or one that is no number becomes 5, since an error must not turn into the exit
  // status for success.
  if (reply.code == 0) reply.code = 5;
  return reply;
}

}  // namespace

// The caller owns the returned descriptor. A socket file left over is unlinked first, as bind
// fails on a name that already exists.
Result<int> ListenForCommands(const StateDir& dir, const std::string& label) {
  auto addr = AddressOf(dir, label);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  ::unlinkat(dir.fd(), (label + ".sock").c_str(), 0);
  // The mask applies from the moment bind creates the file, leaving no time in which others could
  // open it. It belongs to the whole process and is put back at once.
  mode_t old_mask = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // Saved right away, before later calls can change errno.
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    int err = rc != 0 ? bind_errno : errno;
    ::close(fd);
    return Fail(ErrnoError(fmt::format("listening on {}", dir.PathOf(label + ".sock")), err));
  }
  return fd;
}

std::string ReadRequest(int fd) {
  std::string verb;
  // One deadline for the whole verb, so a sender that dribbles bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // A verb of 32 characters still passes, with its line feed as the 33rd byte; a 33rd character
  // ends the loop and gives an empty result.
  while (verb.size() <= kMaxVerb) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    if (c == '\n') return verb;
    verb.push_back(c);
  }
  return "";
}

void SendReply(int fd, const Reply& reply) {
  std::string text =
      reply.ok ? "ok\n" + reply.text : fmt::format("error {} {}\n", reply.code, reply.text);
  WriteAll(fd, text);
  ::close(fd);
}

Result<std::optional<Reply>> Ask(const StateDir& dir, const std::string& label,
                                 std::string_view verb, std::chrono::milliseconds timeout) {
  auto addr = AddressOf(dir, label);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody
    // listens. Both mean not loaded; other errors are reported.
    if (err == ENOENT || err == ECONNREFUSED) return std::optional<Reply>();
    return Fail(ErrnoError(fmt::format("connecting to the supervisor of {}", label), err));
  }
  std::string request = std::string(verb) + "\n";
  if (!WriteAll(fd, request)) {
    ::close(fd);
    // The supervisor went away between accept and read: the job is no longer loaded.
    return std::optional<Reply>();
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // Recomputed on each round, so the timeout covers the whole answer and not each piece of it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::close(fd);
      return Fail(Errorf("the supervisor of {} did not answer \"{}\" in time", label, verb));
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (raw.size() > kMaxReply) break;
  }
  ::close(fd);
  // Closed without a word: the supervisor was on its way out (unload) when we connected.
  if (raw.empty()) return std::optional<Reply>();
  auto reply = ParseReply(raw);
  if (!reply) return Fail(reply.error());
  return std::optional<Reply>(std::move(*reply));
}

}  // namespace tarvo::launchctl
