#include "lib/microservice/transport/http/logged.h"

#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"

namespace tarvo::httpclient {

Result<Response> LoggedDo(Request request) {
  log::HttpRequestInfo info;
  info.method = request.method;
  info.url = request.url;
  info.headers = request.headers;
  info.body = request.body;
  info.context = request.ctx;
  log::HttpRequest(&info, {});
  request.ctx = info.context;  // carries the request id now

  auto answer = Do(std::move(request));
  if (!answer) {
    log::HttpResponseInfo failed;
    failed.request = &info;  // so the failure line names the request's identifier
    log::HttpResponse(&failed, answer.error());
    return Fail(answer.error());
  }
  log::HttpResponseInfo logged;
  logged.proto = answer->proto;
  logged.status_code = answer->status_code;
  logged.status = answer->status;
  logged.headers = answer->headers;
  logged.content_length = answer->content_length;
  logged.request = &info;
  if (log::IsDebugLevel()) {
    // The dump shows at most the first bytes; they are kept for the reader.
    std::string prefix;
    char buf[4096];
    while (prefix.size() <= static_cast<std::size_t>(log::kMaxLogBodySize)) {
      auto n = answer->body->Read(buf);
      if (!n || *n == 0) break;
      prefix.append(buf, *n);
    }
    logged.body = prefix;
    answer->body = MemoryReader(std::move(prefix), std::move(answer->body));
  } else {
    logged.body_is_stream = true;
  }
  log::HttpResponse(&logged, {});
  return answer;
}

}  // namespace tarvo::httpclient
