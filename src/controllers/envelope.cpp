// The answer envelopes and the input preparation shared by every handler.
#include <chrono>

#include "controllers/installer_controller.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/gojson.h"
#include "lib/core/utils/plain_name.h"
#include "lib/core/utils/quote.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::controllers {
namespace {

std::string Now() { return utils::LocalFourteenDigits(std::chrono::system_clock::now()); }

void WriteJson(ResponseWriter& w, int code, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  if (Status st = w.Write(body); !st) log::Errorf("{}", st.error());
}

// The body as one JSON value, read as Go's decoder reads a stream. The body is read in place:
// the tree is the only copy of it that decoding makes.
Result<gojson::Json> DecodeBody(const Request& r) {
  auto body = r.body->ReadAllView();
  if (!body) return Fail(body.error());
  return gojson::DecodeFirstValue(*body);
}

// Go's error for a whole document of a kind that does not fit the target.
Error ValueTypeError(const gojson::Json& value, std::string_view go_type) {
  return Errorf("json: cannot unmarshal {} into Go value of type {}", gojson::KindName(value),
                go_type);
}

Status DecodeInto(const gojson::Json& value, models::InstallerRequest& req) {
  if (value.is_null()) return {};
  if (!value.is_object()) return ValueTypeError(value, "models.InstallerRequest");
  return req.FromJson(value);
}

// The body decoded into `req`, which may hold prepared members.
Result<models::InstallerRequest> DecodeRequest(const Request& r, models::InstallerRequest req) {
  auto value = DecodeBody(r);
  if (!value) return Fail(value.error());
  if (Status err = DecodeInto(*value, req); !err.ok()) return Fail(err);
  return req;
}

}  // namespace

void respond(ResponseWriter& w, std::optional<models::InstallerResponse> resp) {
  models::InstallerResponse out = resp ? std::move(*resp) : models::InstallerResponse{};
  out.StatusCode = 200;
  out.Status = "OK";
  out.DateTime = Now();
  std::string body;
  if (auto json = out.ToJson()) {
    body = gojson::Marshal(*json);
  } else {
    log::Error("Can not encode json response message");
  }
  WriteJson(w, 200, body);
}

namespace {

void WriteError(ResponseWriter& w, const Error& err, int code) {
  // The text may quote the request (a name, a decoder's complaint): the log keeps its head.
  log::Errorf("{}", log::Capped(!err.ok() ? err.text() : "<nil>"));
  models::InstallerErrorResponse out;
  out.StatusCode = code;
  out.Status = "FAIL";
  out.DateTime = Now();
  out.Message = err.text();
  WriteJson(w, code, gojson::Marshal(out.ToJson()));
}

}  // namespace

void errorHandler(ResponseWriter& w, const Error& err) { WriteError(w, err, 500); }

void overloadedHandler(ResponseWriter& w, const Request& r) {
  w.Header().Set("Retry-After", "1");
  WriteError(w,
             Errorf("the installer is busy: too many requests in progress ({} {}), try again later",
                    r.method, log::Capped(r.path)),
             503);
}

Result<models::InstallerRequest> getInstallerRequest(const Request& r,
                                                     const std::string& pass_phrase) {
  models::InstallerRequest req;
  req.Creds = std::make_unique<models::Credentials>();
  req.Creds->Password = std::make_unique<encrypt::String>(pass_phrase, "");
  req.Creds->Password->SetFlagSourceMayNotBeEncoded(true);
  return DecodeRequest(r, std::move(req));
}

Result<models::InstallerRequest> decodeInstallerRequest(const Request& r) {
  return DecodeRequest(r, models::InstallerRequest{});
}

Result<std::vector<models::InstallerRequest>> decodeInstallerRequestList(const Request& r) {
  auto value = DecodeBody(r);
  if (!value) return Fail(value.error());
  std::vector<models::InstallerRequest> list;
  if (value->is_null()) return list;
  if (!value->is_array()) return Fail(ValueTypeError(*value, "[]models.InstallerRequest"));
  Status first;
  for (const auto& item : *value) {
    models::InstallerRequest req;
    // Go keeps decoding after a type error and reports the first one.
    if (Status err = DecodeInto(item, req); !err.ok() && first.ok()) first = err;
    list.push_back(std::move(req));
  }
  if (!first.ok()) return Fail(first);
  return list;
}

Result<std::string> PlainName(std::string value, const char* what) {
  // Removing "./" until none is left, in one pass: a removal can only join the bytes on either
  // side of it, so it is enough to look at the end of what was kept after each byte.
  std::size_t kept = 0;
  for (char c : value) {
    value[kept++] = c;
    if (kept >= 2 && value[kept - 2] == '.' && value[kept - 1] == '/') kept -= 2;
  }
  value.resize(kept);
  if (value == ".." || value.find('/') != std::string::npos) {
    return Fail(Errorf("invalid {} {}", what, utils::QuoteName(value)));
  }
  return value;
}

}  // namespace tarvo::controllers
