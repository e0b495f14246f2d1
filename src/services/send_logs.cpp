// Log shipping: asks one installed service, through its local HTTPS endpoint, to upload its
// own logs to the vendor's cloud storage. The installer only triggers the upload and reports
// the service's answer.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "lib/core/build/settings.h"
#include "lib/core/config/config.h"
#include "lib/core/log/config.h"
#include "lib/core/sendlog/sendlog.h"
#include "lib/core/utils/gojson.h"
#include "lib/core/utils/plain_name.h"
#include "lib/core/utils/replace_file.h"
#include "lib/core/utils/url.h"
#include "lib/microservice/transport/http/logged.h"
#include "lib/microservice/transport/korvane/tls_client.h"
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

// The answer of a service to the log request.
struct baseResponse {
  std::string UtcDateTime;
  // decodeResponse tests this together with Records. A count of 0 means no answer even when the
  // array holds entries, and the count need not match the array's size.
  std::int64_t RecordsCount = 0;
  std::vector<messages::BaseResponseMessage> Records;

  // Null leaves the defaults, a count of 0 and no records, so decodeResponse falls through to its
  // "does not support" answer. Another non-object value is a type error.
  tarvo::Status FromJson(const gojson::Json& object) {
    if (object.is_null()) return {};
    if (!object.is_object()) {
      return gojson::UnmarshalTypeError(object, "baseResponse", "services.baseResponse");
    }
    gojson::ObjectReader r(object, "baseResponse");
    r.String("utcDateTime", UtcDateTime);
    r.Custom("recordsCount", [&](const gojson::Json& v) -> tarvo::Status {
      if (v.is_number_integer()) {
        RecordsCount = v.get<std::int64_t>();
        return {};
      }
      return r.TypeError("recordsCount", v, "int");
    });
    r.Custom("records", [&](const gojson::Json& v) -> tarvo::Status {
      if (!v.is_array()) return r.TypeError("records", v, "[]messages.BaseResponseMessage");
      // Sized up front so that each element decodes into its own slot. A bad element does not stop
      // the loop: if elements 0 and 2 of three fail, element 1 is still decoded and the error of
      // element 0 is returned.
      Records.assign(v.size(), {});
      tarvo::Status first;
      for (std::size_t i = 0; i < v.size(); ++i) {
        tarvo::Status e = Records[i].FromJson(v[i]);
        if (!e.ok() && first.ok()) first = e;
      }
      return first;
    });
    return r.error();
  }
};

// The trusted roots of the log request: the certificates of `cert_file`. A certificate from
// the keystore leaves no file behind; then the system's roots and `CAFile` (null) are trusted.
Result<std::shared_ptr<const httpclient::TlsOptions>> RootsOf(const std::string& cert_file) {
  struct stat st {};
  // Only a missing file selects the null result. Another stat failure, such as a denied folder,
  // goes on to the client construction below, so it does not silently switch the set of roots.
  if (::stat(cert_file.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  auto client = korvane::NewDefaultHttpTlsClient(cert_file, false);
  if (!client) return Fail(client.error());
  return client->tls;
}

}  // namespace

// Finds the port in the target service's own config.json, sends the request there and copies the
// service's record into the reply. An HTTP error status from the service is not a failure here: a
// 404 comes back as a normal reply whose Status is "404". Fail is kept for bad names, an
// unreadable configuration, a refused port, and transport or decoding errors.
Reply InstallerService::SendLogs(const Context& ctx, const models::InstallerRequest& req,
                                 const QueryValues& query) {
  const models::ServiceDesc& desc = req.Desc;
  if (desc.Entity.empty() || desc.Version.empty()) {
    return Fail(Errorf("entity and version are mandatory"));
  }
  // The names become a folder path.
  if (tarvo::Status e = utils::CheckServiceNames(desc.Entity, desc.Version); !e.ok()) {
    return Fail(e);
  }

  const std::string file =
      GetWorkDirBinaryPath(platform_->settings->RootDir, desc) + "/config.json";
  coreconfig::Config cfg;
  // Both parts are allocated before decoding, and SrvCfg is dereferenced for the port right after
  // it.
  cfg.LogCfg = std::make_shared<log::Config>();
  cfg.SrvCfg = std::make_shared<coreconfig::SrvConfig>();
  if (tarvo::Status e = getDataFromJsonFile(file, cfg); !e.ok()) {
    return Fail(WrapErrorf(e,
                           "getting configuration data for {} service, error: {}, "
                           "configuration file: {}",
                           desc.Entity, e.error(), file));
  }
  const std::int64_t port = cfg.SrvCfg->Port.Int();
  // The certificate path comes from C(), not from the cfg just read, which supplies the port
  // alone.
  const std::string cert_file = C()->SrvCfg()->SSLCertPath;

  auto answer = sendRequestToService(ctx, port, cert_file, desc.Entity, query);
  if (!answer) {
    return Fail(WrapErrorf(answer.error(), "sending HTTP request to the local service, error: {}",
                           answer.error()));
  }
  models::InstallerResponse reply;
  reply.Status = answer->StatusCode;
  reply.Message = answer->StatusMessage;
  return reply;
}

Result<messages::BaseResponseMessage> InstallerService::sendRequestToService(
    const Context& ctx, std::int64_t port, const std::string& cert_file, const std::string& name,
    const QueryValues& query) const {
  // Checked before anything is opened or sent. 1023 and 0 are refused, 1024 and 65535 pass, and
  // the narrowing to int in createUrl therefore loses nothing.
  if (port < 1024 || port > 65535) return Fail(Errorf("wrong port: {}", port));
  auto roots = RootsOf(cert_file);
  if (!roots) return Fail(roots.error());

  httpclient::Request request;
  request.network = httpclient::NetworkOf(*platform_->settings);
  request.method = "GET";
  request.url = createUrl(port, query);
  request.ctx = ctx;
  request.direct = true;  // a service on this machine
  request.tls = *roots;
  request.connect_timeout = kSendLogConnectTimeout;
  request.timeout = kSendLogTimeout;
  auto answer = httpclient::LoggedDo(std::move(request));
  if (!answer) return Fail(answer.error());
  // The body is read inside decodeResponse, so it may be closed only afterwards. The result is
  // held in a variable so that the close also happens when decoding failed.
  auto record = decodeResponse(*answer, name);
  answer->body->Close();
  return record;
}

// Both values are escaped so that a "&" or "=" inside the client code cannot begin another
// parameter. The flag is rewritten from the parsed bool, so the service receives exactly "true" or
// "false", whatever spelling the caller used.
std::string InstallerService::createUrl(std::int64_t port, const QueryValues& query) const {
  return LocalServiceUrl(static_cast<int>(port), "/api/v1/service/sendlog") +
         fmt::format("?{}={}&{}={}", "clientCode",
                     utils::QueryEscape(sendlog::GetClientCode(query)), "notRemoveZip",
                     utils::QueryEscape(NotRemoveParameter(query) ? "true" : "false"));
}

// Turns the HTTP answer into one record. A status outside 200 to 299 becomes a record of code and
// status text without reading the body, for example 503 gives "503". Otherwise the first record of
// the body is returned and later ones are ignored. An empty body, a zero count or an empty array
// gives the record with status "1".
Result<messages::BaseResponseMessage> InstallerService::decodeResponse(httpclient::Response& answer,
                                                                       const std::string& name) {
  if (answer.status_code < 200 || answer.status_code > 299) {
    return messages::BaseResponseMessage{std::to_string(answer.status_code), answer.status};
  }
  // Only a length of exactly 0 skips the body; any other value, a negative one included, leads to
  // a read.
  if (answer.content_length != 0) {
    baseResponse resp;
    auto decode = [&]() -> tarvo::Status {
      auto body = httpclient::ReadAll(*answer.body, kSendLogBodyLimit);
      if (!body) return Fail(body.error());
      auto tree = gojson::DecodeFirstValue(*body);
      if (!tree) return Fail(tree.error());
      return resp.FromJson(*tree);
    };
    if (tarvo::Status e = decode(); !e.ok()) {
      return Fail(WrapErrorf(e.error(), "decoding VESK response error: {}", e.error()));
    }
    // A count without records is taken as no records.
    if (resp.RecordsCount != 0 && !resp.Records.empty()) return resp.Records.front();
  }
  return messages::BaseResponseMessage{
      "1",
      fmt::format("{} service does not support this request, please update this service", name)};
}

// Reading, parsing and filling the target are separate steps, and the first one to fail ends the
// call with its own error. The target is not touched until the text has parsed.
tarvo::Status InstallerService::getDataFromJsonFile(const std::string& file, Configurable& target) {
  auto text = utils::ReadFileText(file);
  if (!text) return Fail(text.error());
  auto value = gojson::DecodeFirstValue(*text);
  if (!value) return Fail(value.error());
  return target.FromJson(*value);
}

// Letter case is ignored, so "TRUE" and "True" count as true. Any other text, such as "1" or
// "yes", counts as false.
bool InstallerService::NotRemoveParameter(const QueryValues& query) {
  return gojson::EqualFoldAscii(sendlog::GetValue(query, "notRemoveZip", false), "true");
}

}  // namespace tarvo::services
