// Account credentials of the workstation, the logged-in user, and a service with a version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/encrypt/encrypt.h"
#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::models {

inline constexpr std::int64_t kDefaultSessionLength = 86400;  // seconds
inline constexpr std::int64_t kMinimumSessionLength = 3600;   // seconds

// A service and a version: {"entity","version"}, both left out when empty.
struct ServiceDesc {
  std::string Entity;
  std::string Version;

  gojson::Json ToJson() const;
  Status FromJson(const gojson::Json& object);
  bool operator==(const ServiceDesc&) const = default;
};

struct Credentials {
  std::string Register;
  std::string ClientCode;
  std::string UserName;
  std::string PosId;
  std::string WarehouseId;
  std::unique_ptr<encrypt::String> Password;  // none: "password" is left out
  std::string SessionKey;
  std::int64_t SessionLength = 0;
  utils::Timestamp ExpiresAt;

  Credentials() = default;
  Credentials(const Credentials& o);  // deep: the password holder is copied
  Credentials& operator=(const Credentials& o);
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;

  // The password's value (decrypted, or the held text when it does not decrypt); "" when none.
  std::string PasswordValue() const;

  // Copies the non-empty fields of `src` (every field with `force`); true when one was copied.
  bool Copy(const Credentials& src, bool force);
  bool IsExpired() const;

  // Appends the credential members, in their order, to `object`. Fails only when the password
  // cannot be encrypted.
  Status AppendJson(gojson::Json& object) const;
  // Reads the credential members of `object`; an existing password holder keeps its pass
  // phrase and flag, a new one is plain.
  Status FromJson(const gojson::Json& object);
  // True when `object` has any credential member (an embedded record is then created).
  static bool HasAnyMember(const gojson::Json& object);

  // The record with field names; the password only as present or absent, the session key
  // masked.
  std::string Describe() const;
};

// `IsEmpty` of a possibly absent record.
bool IsEmpty(const Credentials* c, bool check_user_name);
// `Copy` into a possibly absent receiver from a possibly absent source.
bool CopyCredentials(Credentials* dst, const Credentials* src, bool force);

struct UserInfo {
  std::string UserID;
  std::string EmployeeID;
  std::string LoginUrl;

  void AppendJson(gojson::Json& object) const;
  Status FromJson(const gojson::Json& object);
  static bool HasAnyMember(const gojson::Json& object);
  std::string Describe() const;
  bool operator==(const UserInfo&) const = default;
};

}  // namespace tarvo::models
