/*
 * Copies, serialises and prints the request record of the service manager. Description and
 * credentials have no object of their own in the JSON: their keys lie at the top level beside
 * "config", and both are read from and written to that same object. Only the HTTP request is
 * nested, under "httpRequest".
 */
#include "models/installer_request.h"

#include <fmt/format.h>

namespace tarvo::models {

// The `unique_ptr` members rule out a default copy, so the HTTP request and credentials are cloned
// and a copy shares neither. A new field must be added to this list too, or copies will silently
// carry its default value.
InstallerRequest::InstallerRequest(const InstallerRequest& o)
    : Desc(o.Desc),
      Config(o.Config),
      RestartService(o.RestartService),
      Request(o.Request ? std::make_unique<HttpRequest>(*o.Request) : nullptr),
      Creds(o.Creds ? std::make_unique<Credentials>(*o.Creds) : nullptr) {}

// The copy is completed in a temporary and then moved in, so an exception while copying leaves
// this object as it was.
InstallerRequest& InstallerRequest::operator=(const InstallerRequest& o) {
  if (this != &o) *this = InstallerRequest(o);
  return *this;
}

Result<gojson::Json> InstallerRequest::ToJson() const {
  gojson::Json j = Desc.ToJson();
  if (!Config.empty()) j["config"] = Config;
  if (RestartService) j["restartService"] = true;
  if (Request) j["httpRequest"] = Request->ToJson();
  if (Creds) {
    if (auto st = Creds->AppendJson(j); !st) return Fail(st.error());
  }
  return j;
}

Status InstallerRequest::FromJson(const gojson::Json& object) {
  if (!object.is_object()) {
    return gojson::UnmarshalTypeError(object, "InstallerRequest", "models.InstallerRequest");
  }
  gojson::ObjectReader r(object, "InstallerRequest");
  r.Note(Desc.FromJson(object));
  r.String("config", Config);
  r.Bool("restartService", RestartService);
  r.CustomWithNull("httpRequest", [&](const gojson::Json& v) -> tarvo::Status {
    if (v.is_null()) {
      Request.reset();
      return {};
    }
    // An existing request is filled in place rather than replaced.
    if (!Request) Request = std::make_unique<HttpRequest>();
    return Request->FromJson(v);
  });
  // `Creds` is created only when the object holds a credential key. Otherwise a null `Creds` stays
  // null, which `IsExpired` reports as expired.
  if (Credentials::HasAnyMember(object)) {
    if (!Creds) Creds = std::make_unique<Credentials>();
    r.Note(Creds->FromJson(object));
  }
  return r.error();
}

std::string InstallerRequest::String() const {
  std::string s =
      fmt::format("InstallerRequest: Entity: {}, Version: {}, Config: {}, RestartService: {}",
                  Desc.Entity, Desc.Version, Config, RestartService);
  if (Request) s += fmt::format("HttpRequest: {}", Request->Describe());
  if (Creds) s += fmt::format("Credentials: {}", Creds->Describe());
  return s;
}

InstallerRequest NewInstallerRequest(const std::string& name, const std::string& version) {
  InstallerRequest r;
  r.Desc = {name, version};
  return r;
}

}  // namespace tarvo::models
