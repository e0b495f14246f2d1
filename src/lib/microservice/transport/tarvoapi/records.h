// Records read from the vendor's account API, with their JSON keys. Reading follows Go's
// decoder (gojson::ObjectReader): unknown members ignored, names matched without regard to
// case, null leaves a field as it was, the first type mismatch returned after every member was
// tried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::tarvoapi {

// One address of a vendor service; every member left out when empty.
struct UrlDescription {
  std::string Target;
  std::string Url;
  std::int64_t Port = 0;
  std::int64_t Weight = 0;
  std::int64_t Priority = 0;
  std::string OperatingSystem;

  gojson::Json ToJson() const;
  Status FromJson(const gojson::Json& object, std::string_view path = "UrlDescription");
  bool operator==(const UrlDescription&) const = default;
};

// The answer of `VerifyUser`. Holds the session key and tokens: never log it.
struct UserInfo {
  std::string UserID;
  std::string UserName;
  std::string EmployeeID;
  std::string EmployeeName;
  std::string GroupID;
  std::string GroupName;
  std::string IpAddress;
  std::string SessionKey;
  std::int64_t SessionLength = 0;  // seconds
  bool IsPasswordExpired = false;
  std::string LoginUrl;
  std::string KestraPOSVersion;
  std::string KestraPOSAssetsURL;
  std::string VeskURL;
  std::vector<UrlDescription> CayanGatewayURLs;
  std::vector<UrlDescription> AvalaraGatewayURLs;
  std::vector<UrlDescription> PusherAuthenticationURLs;
  std::vector<UrlDescription> StrikeIronGatewayURLs;
  std::int64_t RemindUserToUpdateUsername = 0;
  std::vector<UrlDescription> CustomerRegistryURLs;
  std::vector<UrlDescription> CouponRegistryURLs;
  std::vector<UrlDescription> TransactionRegistryURLs;
  std::vector<UrlDescription> DisplayAdManagerURLs;
  std::vector<UrlDescription> VeskDownloadURLs;
  std::string IdentityToken;
  std::string Token;

  // Every member, lists as null when empty (Go's nil slice).
  gojson::Json ToJson() const;
  Status FromJson(const gojson::Json& object);
};

// One point of sale.
struct PosInfo {
  std::int64_t PointOfSaleId = 0;
  gojson::Json Type;  // any JSON value; null when absent
  std::string Name;
  std::int64_t WarehouseId = 0;
  std::string Address;
  std::string Phone;
  std::string StoreHours;
  std::string GeoLatitude;
  std::string GeoLongitude;
  std::string PaymentServiceProvider;
  std::int64_t ReceiptWidth = 0;
  std::int64_t VatrateId = 0;
  bool PrintSalespersonName = false;
  std::string ShopName;
  std::int64_t DefaultCustomerId = 0;
  std::int64_t Added = 0;
  std::int64_t LastModified = 0;
  bool StoreCreditEnabled = false;
  std::string OpenedTimestamp;
  std::string ClosedTimestamp;
  std::string AddedBy;
  std::string LastModifiedBy;

  gojson::Json ToJson() const;
  Status FromJson(const gojson::Json& object);
};

// One value of the endpoint map of the discovery answer.
struct ServiceEndpoint {
  bool IsSandbox = false;
  std::string Url;
  std::string Documentation;

  gojson::Json ToJson() const;
  Status FromJson(const gojson::Json& object, std::string_view path = "ServiceEndpoint");
};

// An entry of the cloud configuration service; every member left out when empty.
struct PavoConfiguration {
  std::string Id;
  std::string Application;
  std::string Level;
  std::string LevelId;
  std::string Type;
  std::string Name;
  std::string UpdateByAccounts;
  bool UpdateHQ = false;
  // Any JSON value (null: none). A binary value stands for raw bytes and is written as Base64.
  gojson::Json Value;

  // `Value` when it holds raw bytes; nothing otherwise.
  std::optional<std::string> GetValueBytes() const;

  gojson::Json ToJson() const;
  Status FromJson(const gojson::Json& object, std::string_view record = "PavoConfiguration");
};

// A template of the cloud configuration service: the same fields.
struct TemplateMessage : PavoConfiguration {
  Status FromJson(const gojson::Json& object) {
    return PavoConfiguration::FromJson(object, "TemplateMessage");
  }
};

// Go's error for a JSON value that is not a list, decoded into `go_type` ("[]tarvoapi.X").
Error ListTypeError(const gojson::Json& value, std::string_view go_type);

// A JSON list text decoded into records, as Go decodes into a slice: null is an empty list,
// every element is tried and the first element error is returned.
template <typename T>
Result<std::vector<T>> DecodeRecordList(const std::string& text, std::string_view go_type) {
  auto parsed = gojson::Parse(text);
  if (!parsed) return Fail(parsed.error());
  std::vector<T> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return Fail(ListTypeError(*parsed, go_type));
  out.resize(parsed->size());
  Error first;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    if (Status e = out[i].FromJson((*parsed)[i]); !e.ok() && first.ok()) first = e.error();
  }
  if (!first.ok()) return Fail(first);
  return out;
}

}  // namespace tarvo::tarvoapi
