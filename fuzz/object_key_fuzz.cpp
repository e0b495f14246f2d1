// Object keys of the build repository (one key a line) as the catalogue reads them, and the
// version form and order of the service manager. Besides crashes it checks that
//  - every catalogue entry gives back its key (of which only the first seven elements count)
//    and URL, and its version has the version form;
//  - the version form agrees with its regular expression, ^v?(\d+\.)?(\d+\.)?(\*|\d+)$;
//  - a name and version accepted for folder names are single path elements;
//  - the version number of a version with up to three parts below 1000 is
//    major * 1000000 + minor * 1000 + patch ("*" counts 0).
#include <regex>

#include "core/buildinst/catalogue.h"
#include "fuzz_support.h"
#include "lib/core/utils/plain_name.h"
#include "services/version_order.h"

namespace {

constexpr const char* kSource = "s3://tarvo-builds";

void CheckEntry(const tarvo::buildsrc::BuildInfo& b, const std::vector<std::string>& keys) {
  const std::string head = std::string(b.Production ? "production" : "test") + "/" + b.Section +
                           "/" + b.Name + "/" + b.Version + "/" + b.Os + "/" + b.Arch + "/" +
                           b.Filename;
  FUZZ_CHECK(b.Url.starts_with(std::string(kSource) + "/"), b.Url);
  const std::string key = b.Url.substr(std::string_view(kSource).size() + 1);
  FUZZ_CHECK(std::find(keys.begin(), keys.end(), key) != keys.end(), key);
  FUZZ_CHECK(key == head || key.starts_with(head + "/"), key);
  FUZZ_CHECK(tarvo::utils::MatchesVersionPattern(b.Version), b.Version);
}

// The expected number of a version with at most three parts, each below 1000, or -1.
std::int64_t SmallVersionNumber(std::string_view v) {
  if (!tarvo::utils::MatchesVersionPattern(v)) return -1;
  if (v.starts_with('v')) v.remove_prefix(1);
  std::int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !v.empty(); ++i) {
    auto dot = v.find('.');
    std::string_view p = v.substr(0, dot);
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    if (p == "*") continue;
    if (p.size() > 3) return -1;
    for (char c : p) parts[i] = parts[i] * 10 + (c - '0');
  }
  return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}

void CheckVersion(const std::string& v) {
  // std::regex recurses per character: only short texts are compared with it.
  if (v.size() <= 64) {
    static const std::regex kVersion(R"(v?(\d+\.)?(\d+\.)?(\*|\d+))");
    FUZZ_CHECK(tarvo::utils::MatchesVersionPattern(v) == std::regex_match(v, kVersion), v);
  }
  if (std::int64_t want = SmallVersionNumber(v); want >= 0) {
    FUZZ_CHECK(tarvo::services::VerStringToInt(v) == want, v);
  }
}

void CheckNames(const std::string& name, const std::string& version) {
  if (!tarvo::utils::CheckServiceNames(name, version).ok()) return;
  FUZZ_CHECK(tarvo::utils::IsPlainName(name), name);
  FUZZ_CHECK(version.empty() || tarvo::utils::IsPlainName(version), version);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tarvo::fuzz::Text(data, size);
  std::vector<std::string> keys;
  while (!text.empty()) {
    auto nl = text.find('\n');
    keys.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  auto builds = tarvo::buildinst::GetBuilds(kSource, keys);
  for (const auto& b : builds) CheckEntry(b, keys);
  tarvo::services::SortBuildListByVersion(builds);

  for (const auto& k : keys) CheckVersion(k);
  for (std::size_t i = 0; i + 1 < keys.size(); i += 2) CheckNames(keys[i], keys[i + 1]);
  std::vector<std::string> versions = keys;
  tarvo::services::SortStringListByVersion(versions);
  return 0;
}
