// The service manager's shared error values, compared by identity.
#pragma once

#include "lib/core/errors/error.h"

namespace tarvo::services {

// "service is not installed": the service manager's answer for a service without a
// launch-daemon entry. It is installer::ErrNotInstalled() in the manager's words (it wraps it),
// so `Is(err, installer::ErrNotInstalled())` holds for both; compare with that one sentinel.
const Error& ErrorServiceIsNotInstalled();
const Error& ErrorServiceAlreadyStarted();  // "service is already started"
const Error& ErrorServiceAlreadyStopped();  // "service is already stopped"
const Error& ErrorNewVersionNotFound();     // "new service version not found"

// True for an error that says the service is not there: one wrapping installer::ErrNotInstalled
// (ErrorServiceIsNotInstalled included) or buildinst::ErrPathNotFound (its version folder or
// binary is missing); false for no error.
bool ServiceNotExist(const Error& err);

}  // namespace tarvo::services
