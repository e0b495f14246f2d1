/*
 * Converts the account API's records to and from JSON, following the rules of Go's decoder. Each
 * FromJson lets null pass without touching the record, refuses any other value that is not an
 * object, and reads the fields through one ObjectReader, whose error is the result. Lists of
 * addresses go through UrlList and UrlListJson, which pair an empty list with null. The ToJson
 * methods differ: UrlDescription and PavoConfiguration leave out empty fields, while the other
 * records write all their keys.
 */
#include "lib/microservice/transport/tarvoapi/records.h"

#include "lib/core/utils/base64.h"

namespace tarvo::tarvoapi {
namespace {

using gojson::Json;

// The path decides the wording. A path without a dot, such as "UserInfo", is a record of its own
// and gets the short text; a dotted one, such as "UserInfo.veskURLs", is a nested value, whose
// error is built from the path. For a number its text follows the kind, so 5 adds " 5".
Error NotAnObject(const Json& value, std::string_view path, std::string_view go_type) {
  std::string kind = gojson::KindName(value);
  if (value.is_number()) kind += " " + gojson::Marshal(value);
  if (path.find('.') == std::string_view::npos) {
    return Errorf("json: cannot unmarshal {} into Go value of type {}", kind, go_type);
  }
  return gojson::UnmarshalTypeError(value, path, go_type);
}

// A list of `UrlDescription` (null empties it, as Go sets the slice to nil).
void UrlList(gojson::ObjectReader& r, std::string_view record, std::string_view key,
             std::vector<UrlDescription>& out) {
  r.CustomWithNull(key, [&](const Json& v) -> Error {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    // A value of the wrong type leaves the list as it was.
    if (!v.is_array()) return r.TypeError(key, v, "[]tarvoapi.UrlDescription");
    // Decoding starts from fresh entries, so nothing of an earlier list shows through. A null
    // element keeps its place as an empty entry: a null followed by one object gives two entries.
    std::vector<UrlDescription> list(v.size());
    Error first;
    const std::string path = std::string(record) + "." + std::string(key);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Later elements are still decoded after a failure, and only the first error is kept. The
      // path has no index, so it names the list and not the element.
      if (Status e = list[i].FromJson(v[i], path); !e.ok() && first.ok()) first = e.error();
    }
    // The list is replaced even when an element failed, so a caller that gets an error may find it
    // partly filled.
    out = std::move(list);
    return first;
  });
}

Json UrlListJson(const std::vector<UrlDescription>& list) {
  // An empty list is written as null, not as an empty array; UrlList reads that null back as an
  // empty list.
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& u : list) out.push_back(u.ToJson());
  return out;
}

// Any JSON value, null included (Go's interface{} field takes null as nil).
void AnyValue(gojson::ObjectReader& r, std::string_view key, Json& out) {
  // The variant that also passes null on is needed here, so that a null in the input overwrites an
  // earlier value.
  r.CustomWithNull(key, [&](const Json& v) -> Error {
    out = v;
    return {};
  });
}

}  // namespace

// Empty strings and zeros are left out, so a port of 0 cannot be told from a port that was not
// set.
Json UrlDescription::ToJson() const {
  Json j = Json::object();
  if (!Target.empty()) j["target"] = Target;
  if (!Url.empty()) j["url"] = Url;
  if (Port != 0) j["port"] = Port;
  if (Weight != 0) j["weight"] = Weight;
  if (Priority != 0) j["priority"] = Priority;
  if (!OperatingSystem.empty()) j["operatingSystem"] = OperatingSystem;
  return j;
}

// The path is that of the enclosing list, for example "UserInfo.cayanGatewayURLs", and is handed
// to the reader as the place for its errors.
Status UrlDescription::FromJson(const Json& object, std::string_view path) {
  if (object.is_null()) return {};
  if (!object.is_object()) return NotAnObject(object, path, "tarvoapi.UrlDescription");
  gojson::ObjectReader r(object, std::string(path));
  r.String("target", Target);
  r.String("url", Url);
  r.Int64("port", Port);
  r.Int64("weight", Weight);
  r.Int64("priority", Priority);
  r.String("operatingSystem", OperatingSystem);
  return r.error();
}

// Keys are written even when their values are empty, and empty address lists appear as null. The
// result contains the session key and both tokens in clear, so it must be treated as a secret.
Json UserInfo::ToJson() const {
  Json j = Json::object();
  j["userID"] = UserID;
  j["userName"] = UserName;
  j["employeeID"] = EmployeeID;
  j["employeeName"] = EmployeeName;
  j["groupID"] = GroupID;
  j["groupName"] = GroupName;
  j["ipAddress"] = IpAddress;
  j["sessionKey"] = SessionKey;
  j["sessionLength"] = SessionLength;
  j["isPasswordExpired"] = IsPasswordExpired;
  j["loginUrl"] = LoginUrl;
  j["kestraPOSVersion"] = KestraPOSVersion;
  j["kestraPOSAssetsURL"] = KestraPOSAssetsURL;
  j["veskURL"] = VeskURL;
  j["cayanGatewayURLs"] = UrlListJson(CayanGatewayURLs);
  j["avalaraGatewayURLs"] = UrlListJson(AvalaraGatewayURLs);
  j["pusherAuthenticationURLs"] = UrlListJson(PusherAuthenticationURLs);
  j["strikeIronGatewayURLs"] = UrlListJson(StrikeIronGatewayURLs);
  j["remindUserToUpdateUsername"] = RemindUserToUpdateUsername;
  j["customerRegistryURLs"] = UrlListJson(CustomerRegistryURLs);
  j["couponRegistryURLs"] = UrlListJson(CouponRegistryURLs);
  j["transactionRegistryURLs"] = UrlListJson(TransactionRegistryURLs);
  j["displayAdManagerURLs"] = UrlListJson(DisplayAdManagerURLs);
  j["veskDownloadURLs"] = UrlListJson(VeskDownloadURLs);
  j["identityToken"] = IdentityToken;
  j["token"] = Token;
  return j;
}

// Fills the record in place: after a null it keeps what it held before, so a caller that needs
// defaults must pass a fresh one, as Client::VerifyUser does.
Status UserInfo::FromJson(const Json& object) {
  if (object.is_null()) return {};
  if (!object.is_object()) return NotAnObject(object, "UserInfo", "tarvoapi.UserInfo");
  constexpr std::string_view kRecord = "UserInfo";
  gojson::ObjectReader r(object, std::string(kRecord));
  r.String("userID", UserID);
  r.String("userName", UserName);
  r.String("employeeID", EmployeeID);
  r.String("employeeName", EmployeeName);
  r.String("groupID", GroupID);
  r.String("groupName", GroupName);
  r.String("ipAddress", IpAddress);
  r.String("sessionKey", SessionKey);
  r.Int64("sessionLength", SessionLength);
  r.Bool("isPasswordExpired", IsPasswordExpired);
  r.String("loginUrl", LoginUrl);
  r.String("kestraPOSVersion", KestraPOSVersion);
  r.String("kestraPOSAssetsURL", KestraPOSAssetsURL);
  r.String("veskURL", VeskURL);
  // kRecord is passed along so that an error inside an entry carries the record and the list, here
  // "UserInfo.cayanGatewayURLs".
  UrlList(r, kRecord, "cayanGatewayURLs", CayanGatewayURLs);
  UrlList(r, kRecord, "avalaraGatewayURLs", AvalaraGatewayURLs);
  UrlList(r, kRecord, "pusherAuthenticationURLs", PusherAuthenticationURLs);
  UrlList(r, kRecord, "strikeIronGatewayURLs", StrikeIronGatewayURLs);
  // Read as an integer, unlike isPasswordExpired, which is read as a boolean.
  r.Int64("remindUserToUpdateUsername", RemindUserToUpdateUsername);
  UrlList(r, kRecord, "customerRegistryURLs", CustomerRegistryURLs);
  UrlList(r, kRecord, "couponRegistryURLs", CouponRegistryURLs);
  UrlList(r, kRecord, "transactionRegistryURLs", TransactionRegistryURLs);
  UrlList(r, kRecord, "displayAdManagerURLs", DisplayAdManagerURLs);
  UrlList(r, kRecord, "veskDownloadURLs", VeskDownloadURLs);
  r.String("identityToken", IdentityToken);
  r.String("token", Token);
  return r.error();
}

// Type is written back as whatever JSON value it holds. The coordinates are strings, so their
// digits pass through without rounding.
Json PosInfo::ToJson() const {
  Json j = Json::object();
  j["pointOfSaleId"] = PointOfSaleId;
  j["type"] = Type;
  j["name"] = Name;
  j["warehouseId"] = WarehouseId;
  j["address"] = Address;
  j["phone"] = Phone;
  j["storeHours"] = StoreHours;
  j["geoLatitude"] = GeoLatitude;
  j["geoLongitude"] = GeoLongitude;
  j["paymentServiceProvider"] = PaymentServiceProvider;
  j["receiptWidth"] = ReceiptWidth;
  j["vatrateId"] = VatrateId;
  j["printSalespersonName"] = PrintSalespersonName;
  j["shopName"] = ShopName;
  j["defaultCustomerId"] = DefaultCustomerId;
  j["added"] = Added;
  j["lastModified"] = LastModified;
  j["storeCreditEnabled"] = StoreCreditEnabled;
  j["openedTimestamp"] = OpenedTimestamp;
  j["closedTimestamp"] = ClosedTimestamp;
  j["addedBy"] = AddedBy;
  j["lastModifiedBy"] = LastModifiedBy;
  return j;
}

Status PosInfo::FromJson(const Json& object) {
  if (object.is_null()) return {};
  if (!object.is_object()) return NotAnObject(object, "PosInfo", "tarvoapi.PosInfo");
  gojson::ObjectReader r(object, "PosInfo");
  r.Int64("pointOfSaleId", PointOfSaleId);
  // This field accepts any JSON kind, so it cannot cause a type error; code that uses Type has to
  // check the kind itself.
  AnyValue(r, "type", Type);
  r.String("name", Name);
  r.Int64("warehouseId", WarehouseId);
  r.String("address", Address);
  r.String("phone", Phone);
  r.String("storeHours", StoreHours);
  r.String("geoLatitude", GeoLatitude);
  r.String("geoLongitude", GeoLongitude);
  r.String("paymentServiceProvider", PaymentServiceProvider);
  r.Int64("receiptWidth", ReceiptWidth);
  r.Int64("vatrateId", VatrateId);
  r.Bool("printSalespersonName", PrintSalespersonName);
  r.String("shopName", ShopName);
  r.Int64("defaultCustomerId", DefaultCustomerId);
  // added and lastModified are integers, while openedTimestamp and closedTimestamp below are
  // strings; ToJson keeps the same split.
  r.Int64("added", Added);
  r.Int64("lastModified", LastModified);
  r.Bool("storeCreditEnabled", StoreCreditEnabled);
  r.String("openedTimestamp", OpenedTimestamp);
  r.String("closedTimestamp", ClosedTimestamp);
  r.String("addedBy", AddedBy);
  r.String("lastModifiedBy", LastModifiedBy);
  return r.error();
}

Json ServiceEndpoint::ToJson() const {
  Json j = Json::object();
  j["isSandbox"] = IsSandbox;
  j["url"] = Url;
  j["documentation"] = Documentation;
  return j;
}

// Client::RefreshApiEndpoints calls this for each service and keeps only Url, yet a wrong type in
// one of the other two fields still makes that refresh fail.
Status ServiceEndpoint::FromJson(const Json& object, std::string_view path) {
  if (object.is_null()) return {};
  if (!object.is_object()) return NotAnObject(object, path, "tarvoapi.ServiceEndpoint");
  gojson::ObjectReader r(object, std::string(path));
  r.Bool("isSandbox", IsSandbox);
  r.String("url", Url);
  r.String("documentation", Documentation);
  return r.error();
}

// JSON text has no binary type, so Value is binary only when code has put bytes there. Empty bytes
// give an empty string, which differs from the nullopt for other kinds.
std::optional<std::string> PavoConfiguration::GetValueBytes() const {
  if (!Value.is_binary()) return std::nullopt;
  const auto& bytes = Value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

Json PavoConfiguration::ToJson() const {
  Json j = Json::object();
  if (!Id.empty()) j["id"] = Id;
  if (!Application.empty()) j["application"] = Application;
  if (!Level.empty()) j["level"] = Level;
  if (!LevelId.empty()) j["level_id"] = LevelId;
  if (!Type.empty()) j["type"] = Type;
  if (!Name.empty()) j["name"] = Name;
  if (!UpdateByAccounts.empty()) j["updateByAccounts"] = UpdateByAccounts;
  if (UpdateHQ) j["updateHQ"] = true;
  // Bytes are tested first, since JSON text cannot hold them, and go out as base64. After FromJson
  // the same value is an ordinary string, for which GetValueBytes returns nullopt; the reader must
  // decode it. A null Value leaves the key out.
  if (auto bytes = GetValueBytes()) {
    j["value"] = utils::EncodeBase64(*bytes, true);
  } else if (!Value.is_null()) {
    j["value"] = Value;
  }
  return j;
}

Status PavoConfiguration::FromJson(const Json& object, std::string_view record) {
  if (object.is_null()) return {};
  if (!object.is_object()) {
    // The record name also forms the type name: "PavoConfiguration" gives
    // "tarvoapi.PavoConfiguration". A name without a dot gets the short message of NotAnObject.
    return NotAnObject(object, record, "tarvoapi." + std::string(record));
  }
  gojson::ObjectReader r(object, std::string(record));
  r.String("id", Id);
  r.String("application", Application);
  r.String("level", Level);
  r.String("level_id", LevelId);
  r.String("type", Type);
  r.String("name", Name);
  r.String("updateByAccounts", UpdateByAccounts);
  r.Bool("updateHQ", UpdateHQ);
  AnyValue(r, "value", Value);
  return r.error();
}

// Gives the same text as NotAnObject does for a path without a dot, but for a whole list: go_type
// is then a slice type such as "[]tarvoapi.PosInfo".
Error ListTypeError(const gojson::Json& value, std::string_view go_type) {
  std::string kind = gojson::KindName(value);
  if (value.is_number()) kind += " " + gojson::Marshal(value);
  return Errorf("json: cannot unmarshal {} into Go value of type {}", kind, go_type);
}

}  // namespace tarvo::tarvoapi
