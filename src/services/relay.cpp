// Requests relayed from the API and the command channel to a managed service on this machine,
// and the connection test.
#include <mutex>
#include <thread>

#include "lib/core/log/log.h"
#include "lib/core/utils/quote.h"
#include "services/installer_service.h"
#include "utils/clock_check.h"
#include "utils/speed_check.h"

namespace tarvo::services {
namespace {

// The endpoint is appended to "scheme://host:port": it must stay a path of that address. A
// user part, a second authority ("//host"), blanks, control characters or a backslash could
// send the request, with whatever it carries, somewhere else or split it.
tarvo::Status CheckEndpoint(const std::string& endpoint) {
  auto refuse = [&](const char* why) {
    return Errorf("invalid endpoint of the HTTP request {}: {}", utils::Quote(endpoint), why);
  };
  if (endpoint.empty() || endpoint[0] != '/') return refuse("it must begin with \"/\"");
  if (endpoint.starts_with("//")) return refuse("it must not name another host");
  for (unsigned char c : endpoint) {
    if (c <= 0x20 || c == 0x7f) return refuse("blanks and control characters are not allowed");
    if (c == '@') return refuse("\"@\" is not allowed");
    if (c == '\\') return refuse("\"\\\" is not allowed");
  }
  return {};
}

// An HTTP method is a token (RFC 9110); an empty one means GET.
tarvo::Status CheckMethod(const std::string& method) {
  static constexpr std::string_view kTokenSigns = "!#$%&'*+-.^_`|~";
  for (char c : method) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kTokenSigns.find(c) != std::string_view::npos;
    if (!ok) return Errorf("invalid method of the HTTP request: {}", utils::Quote(method));
  }
  return {};
}

// A body passed through to the caller: it keeps the relay's context alive until it is closed
// or dropped, so the bound of the relay covers the whole transfer.
class BoundBody : public httpclient::BodyReader {
 public:
  BoundBody(std::shared_ptr<httpclient::BodyReader> body, Context::CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~BoundBody() override {
    body_->Close();
    cancel_();
  }
  Result<std::size_t> Read(std::span<char> out) override { return body_->Read(out); }
  void Close() override {
    body_->Close();
    cancel_();
  }

 private:
  std::shared_ptr<httpclient::BodyReader> body_;
  Context::CancelFunc cancel_;
};

}  // namespace

Result<gojson::Json> InstallerService::createPayload(httpclient::BodyReader& body) {
  auto raw = httpclient::ReadAll(body, kMaxPayload);
  body.Close();
  if (!raw) return Fail(WrapErrorf(raw.error(), "read HTTP body, error: {}", raw.error()));
  auto decoded = gojson::Parse(*raw);
  if (decoded && (decoded->is_object() || decoded->is_null())) return std::move(*decoded);
  Error why = decoded ? Errorf(
                            "json: cannot unmarshal {} into Go value of type "
                            "map[string]interface {{}}",
                            gojson::KindName(*decoded))
                      : decoded.error();
  log::Debugf("unmarshal response, error: {}, the raw body will be contained in the response", why);
  return gojson::Json(std::move(*raw));
}

Result<models::HttpResponse> InstallerService::MakeHttpRequest(
    const models::InstallerRequest& req) {
  if (!req.Request) return Fail(Errorf("empty HTTP request"));
  const models::HttpRequest& relayed = *req.Request;
  if (tarvo::Status st = CheckEndpoint(relayed.Endpoint); !st) return Fail(st.error());
  if (tarvo::Status st = CheckMethod(relayed.Method); !st) return Fail(st.error());

  // Bounded, and ended with the daemon. A body passed through holds the context until it is
  // closed; every other way out releases it here.
  auto [ctx, cancel] = Context::WithTimeout(ctx_, kRelayLimit);
  bool passed_on = false;
  struct Release {
    Context::CancelFunc& f;
    bool& passed_on;
    ~Release() {
      if (!passed_on) f();
    }
  } release{cancel, passed_on};

  const std::string& entity = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  auto status = Status(ctx, models::NewInstallerRequest(entity, version));
  if (!status) return Fail(status.error());
  std::shared_ptr<models::Integration> entry;
  if (status->Data && status->Data->Intgrs.items && !status->Data->Intgrs.items->empty()) {
    entry = status->Data->Intgrs.items->front();
  }
  if (!entry) return Fail(Errorf("service not found (name: {}, version: {})", entity, version));

  auto answer = relayed.Do(ctx, *platform_->settings, entry->Port);
  if (!answer) return Fail(answer.error());
  if (answer->HttpBody) {
    if (relayed.ReceiveFile) {
      // The caller streams the body on as a file.
      answer->HttpBody = std::make_shared<BoundBody>(std::move(answer->HttpBody), cancel);
      passed_on = true;
    } else {
      auto payload = createPayload(*answer->HttpBody);
      answer->HttpBody.reset();
      if (!payload) return Fail(payload.error());
      answer->Body = std::move(*payload);
    }
  }
  return std::move(*answer);
}

Result<models::AdditionalData> InstallerService::TestConnection(const Context& ctx) {
  models::AdditionalData data;
  std::mutex mu;
  {
    std::jthread speed([&] {
      auto r = checks::CheckNetworkSpeedLimit(ctx, *platform_->settings);
      std::lock_guard lock(mu);
      data.NetworkSpeed = r ? *r : r.error().text();
    });
    std::jthread clock([&] {
      bool synced = checks::IsLocalTimeSync(ctx, platform_->settings->TimeServers);
      std::lock_guard lock(mu);
      data.TimeIsSynchronized = synced;
    });
  }  // both joined here
  return data;
}

}  // namespace tarvo::services
