/*
 * Converts the answer records of the service manager to and from JSON and fills in the host name.
 * An `InstallerResponse` nests the other records: its data holds an `Integrations` list, which in
 * turn holds shared `Integration` entries, and each level calls the conversion of the one below.
 * Much of the code keeps an absent list (null) apart from an empty one (`[]`), since the two are
 * written differently. Parsing fills the existing record, and the first level that finds a wrong
 * type passes its error upwards.
 */
#include "models/installer_response.h"

#include <unistd.h>

#include <cerrno>

#include "lib/core/build/build.h"
#include "lib/core/log/log.h"

namespace tarvo::models {
namespace {

// A null element becomes an empty string, so ["a", null] gives {"a", ""} and positions are kept.
// `out` changes only when the whole list was read, or is cleared by a null value.
Status StringList(const gojson::Json& v, std::vector<std::string>& out, const char* field) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return gojson::UnmarshalTypeError(v, field, "[]string");
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string() && !e.is_null()) return gojson::UnmarshalTypeError(e, field, "string");
    list.push_back(e.is_string() ? e.get<std::string>() : "");
  }
  out = std::move(list);
  return {};
}

gojson::Json Strings(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty vector come out as `[]` and not as null.
  gojson::Json j = gojson::Json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

}  // namespace

gojson::Json Integration::ToJson() const {
  gojson::Json j = gojson::Json::object();
  if (!Name.empty()) j["name"] = Name;
  if (!Filename.empty()) j["binaryName"] = Filename;
  // Port 0 counts as not set and is left out, like the empty strings.
  if (Port != 0) j["port"] = Port;
  if (!Status.empty()) j["status"] = Status;
  if (!Version.empty()) j["version"] = Version;
  if (!WorkingDir.empty()) j["directory"] = WorkingDir;
  if (!Config.empty()) j["config"] = Config;
  return j;
}

Status Integration::FromJson(const gojson::Json& object) {
  if (!object.is_object())
    return gojson::UnmarshalTypeError(object, "Integration", "models.Integration");
  gojson::ObjectReader r(object, "Integration");
  r.String("name", Name);
  r.String("binaryName", Filename);
  r.Int64("port", Port);
  r.String("status", Status);
  r.String("version", Version);
  r.String("directory", WorkingDir);
  r.String("config", Config);
  return r.error();
}

std::string Integration::GetConfigPath() const { return WorkingDir + "/config.json"; }

// Null entries are passed over. The result is shared with the list, so a change made through it
// shows up in the list as well.
std::shared_ptr<Integration> Integrations::GetService(const std::string& name) const {
  if (!items) return nullptr;
  for (const auto& i : *items) {
    if (i && i->Name == name) return i;
  }
  return nullptr;
}

// An unset list gives null, an empty one `[]`, and a null entry stays null in its place, so
// `FromJson` can restore all three.
gojson::Json Integrations::ToJson() const {
  if (!items) return gojson::Json(nullptr);
  gojson::Json j = gojson::Json::array();
  for (const auto& i : *items) j.push_back(i ? i->ToJson() : gojson::Json(nullptr));
  return j;
}

Status Integrations::FromJson(const gojson::Json& value) {
  if (value.is_null()) {
    items.reset();
    return {};
  }
  if (!value.is_array())
    return gojson::UnmarshalTypeError(value, "Integrations", "models.Integrations");
  std::vector<std::shared_ptr<Integration>> list;
  for (const auto& e : value) {
    if (e.is_null()) {
      list.push_back(nullptr);
      continue;
    }
    auto i = std::make_shared<Integration>();
    // One bad entry rejects the whole list; `items` is replaced only after the loop and so keeps
    // its former contents.
    if (tarvo::Status err = i->FromJson(e); !err.ok()) return err;
    list.push_back(i);
  }
  items = std::move(list);
  return {};
}

gojson::Json InstallerData::ToJson() const {
  gojson::Json j = gojson::Json::object();
  // "builds" and "integrations" are written in every case, as null when unset, while the other
  // keys disappear when empty.
  j["builds"] = List ? Strings(*List) : gojson::Json(nullptr);
  if (!Config.empty()) j["config"] = Config;
  if (!Logs.empty()) j["logs"] = Strings(Logs);
  if (!Readme.empty()) j["readme"] = Readme;
  if (!Description.empty()) j["description"] = Description;
  if (!Version.empty()) j["version"] = Version;
  j["integrations"] = Intgrs.ToJson();
  return j;
}

Status InstallerData::FromJson(const gojson::Json& object) {
  if (!object.is_object())
    return gojson::UnmarshalTypeError(object, "InstallerData", "models.InstallerData");
  gojson::ObjectReader r(object, "InstallerData");
  r.CustomWithNull("builds", [&](const gojson::Json& v) -> tarvo::Status {
    // Null is handled here because `StringList` would turn it into an empty list, and the
    // difference between null and `[]` would be lost.
    if (v.is_null()) {
      List.reset();
      return {};
    }
    std::vector<std::string> l;
    tarvo::Status e = StringList(v, l, "InstallerData.builds");
    if (e.ok()) List = std::move(l);
    return e;
  });
  r.String("config", Config);
  r.CustomWithNull(
      "logs", [&](const gojson::Json& v) { return StringList(v, Logs, "InstallerData.logs"); });
  r.String("readme", Readme);
  r.String("description", Description);
  r.String("version", Version);
  r.CustomWithNull("integrations", [&](const gojson::Json& v) { return Intgrs.FromJson(v); });
  return r.error();
}

InstallerData NewInstallerData(const Integrations& intgrs, const std::string& conf) {
  InstallerData d;
  d.List = std::vector<std::string>{};
  d.Version = build::Version;
  // An unset list is replaced by an empty one, so the payload shows `[]` for "integrations". A
  // list that is set is copied with its pointers, so the entries remain shared with `intgrs`.
  d.Intgrs = intgrs.items ? intgrs : Integrations::Empty();
  d.Config = conf;
  return d;
}

// Only the credentials are cloned. The `Integration` entries in `Data` and `ServiceList` and the
// body reader in `HttpResp` are held by `shared_ptr`, so the copy refers to the same objects. A
// field missing from this list would be default-initialised in every copy.
InstallerResponse::InstallerResponse(const InstallerResponse& o)
    : StatusCode(o.StatusCode),
      DateTime(o.DateTime),
      Status(o.Status),
      Message(o.Message),
      Data(o.Data),
      ServiceList(o.ServiceList),
      ServiceInfo(o.ServiceInfo),
      HttpResp(o.HttpResp),
      UserInfo(o.UserInfo),
      HostName(o.HostName),
      User(o.User),
      Creds(o.Creds ? std::make_unique<Credentials>(*o.Creds) : nullptr) {}

// Copies into a temporary first, so a failure during the copy does not leave a half-assigned
// response.
InstallerResponse& InstallerResponse::operator=(const InstallerResponse& o) {
  if (this != &o) *this = InstallerResponse(o);
  return *this;
}

Result<gojson::Json> InstallerResponse::ToJson() const {
  gojson::Json j = gojson::Json::object();
  j["httpCode"] = StatusCode;
  j["dateTime"] = DateTime;
  j["status"] = Status;
  if (!Message.empty()) j["message"] = Message;
  if (Data) j["data"] = Data->ToJson();
  // Unlike "integrations" in the data, an empty service list is left out altogether, whether unset
  // or `[]`.
  if (!ServiceList.empty()) j["serviceList"] = ServiceList.ToJson();
  if (ServiceInfo) j["serviceInfo"] = *ServiceInfo;
  if (HttpResp) j["httpResponse"] = HttpResp->ToJson();
  if (UserInfo) j["userInfo"] = *UserInfo;
  if (!HostName.empty()) j["hostName"] = HostName;
  if (User) j["user"] = *User;
  if (Creds) {
    // The credentials add their keys directly to the top-level object. This step can fail, which
    // is why the method returns a `Result`.
    if (auto st = Creds->AppendJson(j); !st) return Fail(st.error());
  }
  return j;
}

Status InstallerResponse::FromJson(const gojson::Json& object) {
  if (!object.is_object()) {
    return gojson::UnmarshalTypeError(object, "InstallerResponse", "models.InstallerResponse");
  }
  gojson::ObjectReader r(object, "InstallerResponse");
  r.Int64("httpCode", StatusCode);
  r.String("dateTime", DateTime);
  r.String("status", Status);
  r.String("message", Message);
  // Inside this class `Status` names the string member, so the type has to be spelled
  // `tarvo::Status`.
  r.CustomWithNull("data", [&](const gojson::Json& v) -> tarvo::Status {
    if (v.is_null()) {
      Data.reset();
      return {};
    }
    if (!Data) Data.emplace();
    return Data->FromJson(v);
  });
  r.CustomWithNull("serviceList", [&](const gojson::Json& v) { return ServiceList.FromJson(v); });
  // Shared reader for the fields kept as raw JSON: any type is accepted and stored unchanged, and
  // null unsets the field.
  auto raw = [&](const char* key, std::optional<gojson::Json>& out) {
    r.CustomWithNull(key, [&](const gojson::Json& v) -> tarvo::Status {
      if (v.is_null())
        out.reset();
      else
        out = v;
      return {};
    });
  };
  raw("serviceInfo", ServiceInfo);
  r.CustomWithNull("httpResponse", [&](const gojson::Json& v) -> tarvo::Status {
    if (v.is_null()) {
      HttpResp.reset();
      return {};
    }
    if (!HttpResp) HttpResp.emplace();
    return HttpResp->FromJson(v);
  });
  raw("userInfo", UserInfo);
  r.String("hostName", HostName);
  raw("user", User);
  // Without any credential key no record is created, so a response that had none still counts as
  // expired.
  if (Credentials::HasAnyMember(object)) {
    if (!Creds) Creds = std::make_unique<Credentials>();
    r.Note(Creds->FromJson(object));
  }
  return r.error();
}

InstallerResponse& InstallerResponse::AddHostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) {
    log::Errorf("getting hostname, error: {}", ErrnoError("gethostname", errno));
    HostName.clear();
  } else {
    // POSIX leaves open whether a truncated name is terminated, so the last byte is set by hand;
    // at most 255 characters remain.
    buf[sizeof buf - 1] = '\0';
    HostName = buf;
  }
  return *this;
}

// All four keys are written even when empty, so a client can rely on finding them in an error
// answer.
gojson::Json InstallerErrorResponse::ToJson() const {
  gojson::Json j = gojson::Json::object();
  j["httpCode"] = StatusCode;
  j["status"] = Status;
  j["dateTime"] = DateTime;
  j["message"] = Message;
  return j;
}

gojson::Json MetricsCollectorRequest::ToJson() const {
  gojson::Json j = gojson::Json::object();
  if (!ClientCode.empty()) j["clientCode"] = ClientCode;
  if (!SessionKey.empty()) j["sessionKey"] = SessionKey;
  if (!PosId.empty()) j["posId"] = PosId;
  if (!WarehouseId.empty()) j["warehouseId"] = WarehouseId;
  if (!Browser.empty()) j["browser"] = Browser;
  // A period of 0 is treated as not set and is not sent.
  if (SendingDataPeriodMinutes != 0) j["sendingDataPeriodMinutes"] = SendingDataPeriodMinutes;
  if (!PosVersion.empty()) j["posVersion"] = PosVersion;
  return j;
}

gojson::Json AdditionalData::ToJson() const {
  gojson::Json j = gojson::Json::object();
  j["NetworkSpeed"] = NetworkSpeed;
  j["TimeIsSynchronized"] = TimeIsSynchronized;
  return j;
}

}  // namespace tarvo::models
