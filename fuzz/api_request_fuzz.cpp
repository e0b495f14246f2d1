// The request bodies of the local API, decoded as the controllers decode them: one request
// (with and without the prepared credentials record whose password is decrypted with the
// keystore pass phrase), a list of requests, and the plain-name check of the names. Besides
// crashes it checks that a request that decodes, written back as JSON, decodes to the same
// request (passwords compared in plain, as they are encrypted afresh on every write).
#include "controllers/installer_controller.h"
#include "fuzz_support.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/server/http.h"

namespace {

const std::string kPassPhrase = "fuzzing pass phrase";

using tarvo::controllers::decodeInstallerRequest;
using tarvo::controllers::decodeInstallerRequestList;
using tarvo::controllers::getInstallerRequest;
using tarvo::gojson::Json;
using tarvo::models::InstallerRequest;

tarvo::httpserver::Request Post(std::string body) {
  return tarvo::httpserver::NewRequest("POST", "/api/v1/install", std::move(body));
}

// The request as JSON with the password in plain ("" when there is none).
std::string Canonical(const InstallerRequest& r) {
  auto j = r.ToJson();
  FUZZ_CHECK(j.has_value(), j.error().text());
  if (r.Creds) (*j)["password"] = r.Creds->Password ? r.Creds->Password->S : "";
  return tarvo::gojson::Marshal(*j);
}

std::string Written(const InstallerRequest& r) {
  auto j = r.ToJson();
  FUZZ_CHECK(j.has_value(), j.error().text());
  return tarvo::gojson::Marshal(*j);
}

void CheckName(const std::string& value) {
  auto plain = tarvo::controllers::PlainName(value, "name");
  if (!plain) return;
  FUZZ_CHECK(plain->find('/') == std::string::npos && *plain != "..", *plain);
  auto twice = tarvo::controllers::PlainName(*plain, "name");
  FUZZ_CHECK(twice.has_value() && *twice == *plain, *plain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(tarvo::fuzz::Text(data, size));

  if (auto req = getInstallerRequest(Post(body), kPassPhrase)) {
    const std::string written = Written(*req);
    auto again = getInstallerRequest(Post(written), kPassPhrase);
    FUZZ_CHECK(again.has_value(), written + "\n" + again.error().text());
    FUZZ_CHECK(Canonical(*again) == Canonical(*req), Canonical(*req) + "\n" + Canonical(*again));
    CheckName(req->Desc.Entity);
    CheckName(req->Desc.Version);
  }

  if (auto req = decodeInstallerRequest(Post(body))) {
    const std::string written = Written(*req);
    auto again = decodeInstallerRequest(Post(written));
    FUZZ_CHECK(again.has_value(), written + "\n" + again.error().text());
    FUZZ_CHECK(Written(*again) == written, written + "\n" + Written(*again));
  }

  if (auto list = decodeInstallerRequestList(Post(body))) {
    Json array = Json::array();
    for (const auto& r : *list) {
      auto j = r.ToJson();
      FUZZ_CHECK(j.has_value(), j.error().text());
      array.push_back(std::move(*j));
    }
    const std::string written = tarvo::gojson::Marshal(array);
    auto again = decodeInstallerRequestList(Post(written));
    FUZZ_CHECK(again.has_value() && again->size() == list->size(), written);
    for (std::size_t i = 0; i < list->size(); ++i) {
      FUZZ_CHECK(Written((*again)[i]) == Written((*list)[i]), written);
    }
  }
  return 0;
}
