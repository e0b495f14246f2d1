/*
 * Copies, checks and converts to and from JSON the workstation's credentials, the logged-in user
 * and a service description. The `AppendJson` methods add members to an object owned by the
 * caller, so several records can share one flat JSON object; `HasAnyMember` tells whether such an
 * object carries members of a given record before `FromJson` reads them. The password sits in an
 * owned, optional holder, which is why copying, merging and decoding treat it apart from the plain
 * fields.
 */
#include "models/credentials.h"

#include <fmt/format.h>

#include <chrono>

namespace tarvo::models {
namespace {

// These names have to match the ones used in `AppendJson` and `FromJson`: a member missing here
// would not be noticed by `HasAnyMember` when it stands alone.
constexpr const char* kCredentialKeys[] = {"register",   "clientCode",    "userName",
                                           "posId",      "warehouseId",   "password",
                                           "sessionKey", "sessionLength", "expiresAt"};
constexpr const char* kUserKeys[] = {"userID", "employeeID", "loginUrl"};

Status DecodeTime(const gojson::Json& v, utils::Timestamp& out) {
  // On either failure `out` keeps its earlier value.
  if (!v.is_string()) return gojson::UnmarshalTypeError(v, "Credentials.expiresAt", "time.Time");
  auto t = utils::Timestamp::ParseRfc3339(v.get<std::string>());
  if (!t) return Errorf("parsing time {} as RFC 3339: cannot parse", gojson::Marshal(v));
  out = *t;
  return {};
}

}  // namespace

gojson::Json ServiceDesc::ToJson() const {
  gojson::Json j = gojson::Json::object();
  if (!Entity.empty()) j["entity"] = Entity;
  if (!Version.empty()) j["version"] = Version;
  return j;
}

Status ServiceDesc::FromJson(const gojson::Json& object) {
  if (!object.is_object()) return gojson::UnmarshalTypeError(object, "ServiceDesc", "ServiceDesc");
  gojson::ObjectReader r(object, "ServiceDesc");
  r.String("entity", Entity);
  r.String("version", Version);
  return r.error();
}

// Written by hand because the `unique_ptr` rules out a default copy. A field added to the struct
// must be added here too, or copies silently get its default value.
Credentials::Credentials(const Credentials& o)
    : Register(o.Register),
      ClientCode(o.ClientCode),
      UserName(o.UserName),
      PosId(o.PosId),
      WarehouseId(o.WarehouseId),
      Password(o.Password ? o.Password->Copy() : nullptr),
      SessionKey(o.SessionKey),
      SessionLength(o.SessionLength),
      ExpiresAt(o.ExpiresAt) {}

Credentials& Credentials::operator=(const Credentials& o) {
  // The temporary selects the defaulted move assignment, so this does not call itself; if the copy
  // throws, the target is still unchanged.
  if (this != &o) *this = Credentials(o);
  return *this;
}

std::string Credentials::PasswordValue() const { return Password ? Password->Value() : ""; }

bool Credentials::Copy(const Credentials& src, bool force) {
  // Reports that something was copied, not that a value changed: an equal non-empty text also sets
  // it, and `force` makes it true in every case.
  bool updated = false;
  auto text = [&](std::string& dst, const std::string& s) {
    if (force || !s.empty()) {
      dst = s;
      updated = true;
    }
  };
  text(Register, src.Register);
  text(ClientCode, src.ClientCode);
  text(UserName, src.UserName);
  text(PosId, src.PosId);
  text(WarehouseId, src.WarehouseId);
  if (force || !src.PasswordValue().empty()) {
    // The test looks at the value, but the holder itself is cloned. A forced copy from a source
    // without a password leaves a new default holder, not a null one, so `AppendJson` still writes
    // "password".
    Password = src.Password ? src.Password->Copy() : std::make_unique<encrypt::String>();
    updated = true;
  }
  text(SessionKey, src.SessionKey);
  if (force || src.SessionLength != 0) {
    SessionLength = src.SessionLength;
    updated = true;
  }
  if (force || !src.ExpiresAt.IsZero()) {
    ExpiresAt = src.ExpiresAt;
    updated = true;
  }
  return updated;
}

bool Credentials::IsExpired() const {
  if (SessionKey.empty()) return true;
  // A session whose expiry equals the current time already counts as expired.
  return !ExpiresAt.After(utils::Timestamp::FromSys(std::chrono::system_clock::now()));
}

bool IsEmpty(const Credentials* c, bool check_user_name) {
  if (c == nullptr) return true;
  // Two different questions: with the flag, whether client code, user name and password are all
  // there; without it, whether client code, session key, point of sale and warehouse are. Expiry
  // is not looked at in either case.
  if (check_user_name) {
    return !(c->Password && !c->ClientCode.empty() && !c->PasswordValue().empty() &&
             !c->UserName.empty());
  }
  return c->ClientCode.empty() || c->SessionKey.empty() || c->PosId.empty() ||
         c->WarehouseId.empty();
}

bool CopyCredentials(Credentials* dst, const Credentials* src, bool force) {
  if (dst == nullptr || src == nullptr) return false;
  return dst->Copy(*src, force);
}

Status Credentials::AppendJson(gojson::Json& j) const {
  j["register"] = Register;
  j["clientCode"] = ClientCode;
  j["userName"] = UserName;
  j["posId"] = PosId;
  j["warehouseId"] = WarehouseId;
  if (Password) {
    auto p = Password->MarshalJSON();
    // The members written above are already in `j` at this point, so on failure the caller is left
    // with a partly filled object.
    if (!p) return Fail(p.error());
    j["password"] = *p;
  }
  // Of the plain text fields only this one is left out when empty; the others are written as "".
  if (!SessionKey.empty()) j["sessionKey"] = SessionKey;
  j["sessionLength"] = SessionLength;
  j["expiresAt"] = ExpiresAt.Rfc3339Nano();
  return {};
}

Status Credentials::FromJson(const gojson::Json& object) {
  gojson::ObjectReader r(object, "Credentials");
  r.String("register", Register);
  r.String("clientCode", ClientCode);
  r.String("userName", UserName);
  r.String("posId", PosId);
  r.String("warehouseId", WarehouseId);
  // Needs the variant that also passes null on, since null here removes the holder, whereas for
  // the other members it leaves the field alone.
  r.CustomWithNull("password", [&](const gojson::Json& v) -> tarvo::Status {
    if (v.is_null()) {
      Password.reset();  // null clears a reference
      return {};
    }
    if (!Password) Password = std::make_unique<encrypt::String>();
    return Password->UnmarshalJSON(v);
  });
  r.String("sessionKey", SessionKey);
  r.Int64("sessionLength", SessionLength);
  r.Custom("expiresAt", [&](const gojson::Json& v) { return DecodeTime(v, ExpiresAt); });
  return r.error();
}

bool Credentials::HasAnyMember(const gojson::Json& object) {
  for (const char* k : kCredentialKeys) {
    if (gojson::FindMember(object, k)) return true;
  }
  return false;
}

std::string Credentials::Describe() const {
  return fmt::format(
      "&{{Register:{} ClientCode:{} UserName:{} PosId:{} WarehouseId:{} Password:{} "
      "SessionKey:{} SessionLength:{} ExpiresAt:{}}}",
      Register, ClientCode, UserName, PosId, WarehouseId, Password ? "<present>" : "<nil>",
      SessionKey.empty() ? "" : "***", SessionLength, ExpiresAt.Rfc3339Nano());
}

void UserInfo::AppendJson(gojson::Json& j) const {
  // Written even when empty, so an object filled here makes `HasAnyMember` true.
  j["userID"] = UserID;
  j["employeeID"] = EmployeeID;
  j["loginUrl"] = LoginUrl;
}

Status UserInfo::FromJson(const gojson::Json& object) {
  gojson::ObjectReader r(object, "UserInfo");
  r.String("userID", UserID);
  r.String("employeeID", EmployeeID);
  r.String("loginUrl", LoginUrl);
  return r.error();
}

bool UserInfo::HasAnyMember(const gojson::Json& object) {
  for (const char* k : kUserKeys) {
    if (gojson::FindMember(object, k)) return true;
  }
  return false;
}

std::string UserInfo::Describe() const {
  return fmt::format("&{{UserID:{} EmployeeID:{} LoginUrl:{}}}", UserID, EmployeeID, LoginUrl);
}

}  // namespace tarvo::models
