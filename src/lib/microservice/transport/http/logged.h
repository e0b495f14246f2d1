// Outgoing HTTP with the exchange log lines of the microservice library: the request before it
// is sent, then the answer (at debug level with its first bytes) or the failure.
#pragma once

#include "lib/microservice/transport/http/client.h"

namespace tarvo::httpclient {

// `Do` with the exchange logged. The request's context gains the request identifier the log
// lines carry. At debug level the body's first bytes are read for the log line and handed to
// the reader again, so the caller still reads the whole body.
Result<Response> LoggedDo(Request request);

}  // namespace tarvo::httpclient
