#include "lib/microservice/middleware/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "lib/core/errors/codes.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"

namespace tarvo::httpserver::middleware {
namespace {

constexpr int kMaxFrames = 64;

// "module(mangled+0x1f) [0x...]" with the name demangled when it can be.
std::string DescribeFrame(const char* symbol) {
  std::string line = symbol ? symbol : "?";
  const std::size_t open = line.find('(');
  const std::size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return line;
  return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

// The calling thread's stack, one frame per line, innermost first.
std::string StackTrace() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("#{} ", i);
    out += symbols ? DescribeFrame(symbols.get()[i]) : fmt::format("{}", frames[i]);
  }
  return out;
}

// The text of the exception being handled. Called only inside a catch block.
std::string PanicValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return !e.ok() ? e.text() : std::string("<nil>");
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown exception";
  }
}

void Answer(ResponseWriter& w, const std::string& request_id) {
  const std::string value = PanicValue();
  const std::string trace = StackTrace();
  if (!w.WroteHeader()) w.WriteHeader(500);
  log::Error("err", fmt::format("fatal runtime error occurred: {}.", log::Capped(value)),
             "request id", request_id, "trace", trace);
  log::ReportRecovered(value);
  const Error err =
      errors::Newf("Fatal server error: {}. Check logs for additional information, request id: {}",
                   value, request_id);
  // A client that is gone or a body the status does not allow: nothing more can be done.
  (void)w.Write(errors::CustomErrorString(err) + "\n");
}

}  // namespace

Handler RouteRecoveryMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    auto [ctx, request_id] = log::GetRequestIdAndContext(r.ctx(), true);
    const Request with_id = r.WithContext(std::move(ctx));
    try {
      next(w, with_id);
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must finish unwinding
    } catch (...) {
      Answer(w, request_id);
    }
  };
}

}  // namespace tarvo::httpserver::middleware
