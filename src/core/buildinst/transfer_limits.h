// Bounds of every transfer from the build repository (HTTP mirror or object store): a peer that
// accepts and then sends nothing must not hold an install, an update or the scheduler for ever.
// A slow download that keeps moving is never cut.
#pragma once

#include <chrono>

#include "lib/core/awss3/session.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::buildinst {

inline constexpr awss3::Limits kRepositoryLimits{.connect = std::chrono::seconds(15),
                                                 .stall = std::chrono::seconds(60)};

// Applies the bounds to a request to the HTTP mirror.
inline void BoundRepositoryRequest(httpclient::Request& req) {
  req.connect_timeout = kRepositoryLimits.connect;
  req.stall_timeout = kRepositoryLimits.stall;
}

}  // namespace tarvo::buildinst
