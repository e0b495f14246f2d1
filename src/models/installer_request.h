// The request record of every service-manager operation.
#pragma once

#include <memory>
#include <string>

#include "models/credentials.h"
#include "models/http_request.h"

namespace tarvo::models {

struct InstallerRequest {
  ServiceDesc Desc;  // embedded: "entity", "version"
  std::string Config;
  bool RestartService = false;
  std::unique_ptr<HttpRequest> Request;  // "httpRequest"
  std::unique_ptr<Credentials> Creds;    // embedded credential keys

  InstallerRequest() = default;
  InstallerRequest(const InstallerRequest& o);
  InstallerRequest& operator=(const InstallerRequest& o);
  InstallerRequest(InstallerRequest&&) noexcept = default;
  InstallerRequest& operator=(InstallerRequest&&) noexcept = default;

  Result<gojson::Json> ToJson() const;
  // An existing credentials record (with its password holder) is filled in place.
  Status FromJson(const gojson::Json& object);

  bool IsEmpty(bool check_user_name) const { return models::IsEmpty(Creds.get(), check_user_name); }
  bool IsExpired() const { return !Creds || Creds->IsExpired(); }
  bool Copy(const Credentials* src, bool force) { return CopyCredentials(Creds.get(), src, force); }

  // One line for logs; the password only as present or absent.
  std::string String() const;
};

InstallerRequest NewInstallerRequest(const std::string& name, const std::string& version);

}  // namespace tarvo::models
