// A small blocking HTTP server on 127.0.0.1: one connection at a time, which is all a test
// or a health check needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/errors/error.h"

namespace tarvo::sample {

// One accepted connection. Plain TCP today; the HTTPS mode adds a TLS implementation and
// hands the server a factory for it, the HTTP code above stays as it is.
class Connection {
 public:
  virtual ~Connection() = default;
  // Bytes read into `buf`: > 0 data, 0 end of stream, < 0 error or time-out.
  virtual ssize_t Read(char* buf, std::size_t size) = 0;
  virtual bool WriteAll(std::string_view data) = 0;
};
using ConnectionFactory = std::function<std::unique_ptr<Connection>(int fd)>;

// Takes ownership of `fd`; reads time out after `read_timeout`.
std::unique_ptr<Connection> MakePlainConnection(int fd, std::chrono::milliseconds read_timeout);

// Listens on 127.0.0.1:`port`. Error: the port cannot be bound.
Result<int> ListenLoopback(int port);

struct ServeOptions {
  std::string version;
  ConnectionFactory make_connection;
  std::optional<std::chrono::steady_clock::time_point> end_at;  // the exitAfterMs knob
};

// Serves `listen_fd` until `wake_fd` becomes readable (it carries the stop signal's number,
// returned) or `end_at` passes (returns 0).
int Serve(int listen_fd, int wake_fd, const ServeOptions& options);

}  // namespace tarvo::sample
