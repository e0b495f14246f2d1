// The service manager's shared error values, compared by identity, and the mapping of the
// control layer's error texts onto them.
#pragma once

#include "lib/core/errors/error.h"

namespace tarvo::services {

const Error& ErrorServiceIsNotInstalled();  // "service is not installed"
const Error& ErrorServiceAlreadyStarted();  // "service is already started"
const Error& ErrorServiceAlreadyStopped();  // "service is already stopped"
const Error& ErrorNewVersionNotFound();     // "new service version not found"

// True for ErrorServiceIsNotInstalled and for any error whose text contains "not installed"
// or "not exist"; false for no error.
bool ServiceNotExist(const Error& err);

// The error value for a control-layer error text ("...does not exist as an installed
// service", "An instance of the service is already running", "The service has not been
// started", tested in that order); any other error unchanged.
Error ConvertError(const Error& err);

}  // namespace tarvo::services
