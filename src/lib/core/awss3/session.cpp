/*
 * Builds a Session from the build settings, checking them before any request is made. Region and
 * credentials are tested first; then the endpoint setting, if present, is checked and switches to
 * path-style addressing, and otherwise the regional AWS host is used with path_style left false.
 */
#include "lib/core/awss3/session.h"

#include "lib/core/build/settings.h"
#include "lib/core/utils/quote.h"

namespace tarvo::awss3 {

// Built on first use and kept for the program's life, so the returned reference stays valid.
const std::string& AwsKeyStoreFileName() {
  static const std::string name = std::string(kAwsKeyStoreFolder) + std::string(kKeyStoreFileName);
  return name;
}

Result<Session> AwsSessionForDownload(const build::Settings& s, Limits limits) {
  if (!build::IsPresent(s.AwsRegion)) return Fail(Error::New("the AwsRegion setting is not set"));
  if (!build::IsPresent(s.AwsAccessKeyId) || !build::IsPresent(s.AwsSecretAccessKey)) {
    return Fail(
        Error::New("static credentials are empty: the AwsAccessKeyId and AwsSecretAccessKey "
                   "settings must be set"));
  }
  Session out{.region = s.AwsRegion,
              .access_key_id = s.AwsAccessKeyId,
              .secret_access_key = s.AwsSecretAccessKey,
              .limits = limits,
              .network = httpclient::NetworkOf(s)};
  if (build::IsPresent(s.AwsEndpoint)) {
    std::string endpoint = s.AwsEndpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    std::string_view rest = endpoint;
    if (rest.starts_with("http://")) {
      rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
      rest.remove_prefix(8);
    } else {
      return Fail(Errorf("the AwsEndpoint setting {} is not an http:// or https:// URL",
                         utils::Quote(endpoint)));
    }
    if (rest.empty() || rest.front() == '/' || rest.find_first_of("?#") != std::string_view::npos) {
      return Fail(Errorf("the AwsEndpoint setting {} is not a base URL", utils::Quote(endpoint)));
    }
    out.endpoint = std::move(endpoint);
    out.path_style = true;
  } else {
    out.endpoint = "https://s3." + s.AwsRegion + ".amazonaws.com";
  }
  return out;
}

}  // namespace tarvo::awss3
