// The panic-recovery layer shared by the vendor's microservices.
//
// Gives every request an identifier (kept when it already has one) and runs the inner handler
// with it in the request's context. An exception that escapes the handler does not reach the
// server: it is logged with the identifier and a stack trace, and answered with status 500 and
// the JSON of a `CustomError` (code 101) that names the identifier. When the handler had already
// sent its status, the error record is appended to what it wrote.
#pragma once

#include "lib/microservice/server/http.h"

namespace tarvo::httpserver::middleware {

Handler RouteRecoveryMiddleware(Handler next);

}  // namespace tarvo::httpserver::middleware
