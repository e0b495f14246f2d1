#include "services/errors.h"

namespace tarvo::services {

const Error& ErrorServiceIsNotInstalled() {
  static const Error err = Error::New("service is not installed");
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
  if (!err) return false;
  if (err.Is(ErrorServiceIsNotInstalled())) return true;
  const std::string& t = err.text();
  return t.find("not installed") != std::string::npos || t.find("not exist") != std::string::npos;
}

Error ConvertError(const Error& err) {
  if (!err) return err;
  const std::string& t = err.text();
  if (t.find("The specified service does not exist as an installed service") != std::string::npos) {
    return ErrorServiceIsNotInstalled();
  }
  if (t.find("An instance of the service is already running") != std::string::npos) {
    return ErrorServiceAlreadyStarted();
  }
  if (t.find("The service has not been started") != std::string::npos) {
    return ErrorServiceAlreadyStopped();
  }
  return err;
}

}  // namespace tarvo::services
