/*
 * Builds each shared error once, in a function-local static, so every call returns the same object
 * and comparison by identity works.
 */
#include "services/errors.h"

#include "core/buildinst/paths.h"
#include "core/installer/launchd.h"

namespace tarvo::services {

const Error& ErrorServiceIsNotInstalled() {
  // Built on first call, which also builds the wrapped sentinel first, so initialisation order
  // between source files doesn't matter.
  static const Error err = Error::Wrap(installer::ErrNotInstalled(), "service is not installed");
  return err;
}

const Error& ErrorServiceAlreadyStarted() {
  static const Error err = Error::New("service is already started");
  return err;
}

const Error& ErrorServiceAlreadyStopped() {
  static const Error err = Error::New("service is already stopped");
  return err;
}

const Error& ErrorNewVersionNotFound() {
  static const Error err = Error::New("new service version not found");
  return err;
}

bool ServiceNotExist(const Error& err) {
  return !err.ok() &&
         (Is(err, installer::ErrNotInstalled()) || Is(err, buildinst::ErrPathNotFound()));
}

}  // namespace tarvo::services
