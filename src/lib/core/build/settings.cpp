/*
 * Loads the program's settings in layers and prints them. LoadSettings starts from a
 * default-constructed Settings, applies the JSON file, then the TARVO_ environment variables, so a
 * later layer overrides an earlier one. The table in Fields drives both passes and Describe, and
 * both passes store their values through Apply. The proxy variables are collected apart, in
 * ProxyEnv. The remaining helpers parse byte counts, mask URLs and put paths under a root.
 */
#include "lib/core/build/settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/core/utils/gojson.h"
#include "lib/core/utils/quote.h"

namespace tarvo::build {
namespace {

std::string Clean(const std::string& v) { return IsPresent(v) ? v : std::string(); }

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    // Blank items vanish: "a, b,,c" gives a, b and c. When b is found, e is found too, so the
    // length is valid.
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

// Ties a setting's name to its member of Settings. Each row sets exactly one of text and list; a
// secret row has to use text, because Describe reads that pointer without a test.
struct Field {
  const char* key;
  std::string Settings::*text = nullptr;
  std::vector<std::string> Settings::*list = nullptr;
  bool secret = false;
};

// The row order is also that of Describe's output. A setting without a row is read from neither
// file nor environment. One whose default has to survive an empty value must be named in
// KeepsDefaultWhenAbsent as well.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"LocalHostName", &Settings::LocalHostName},
      {"C", &Settings::C, nullptr, true},
      {"CertContent", &Settings::CertContent, nullptr, true},
      {"CertPrivateKey", &Settings::CertPrivateKey, nullptr, true},
      {"AwsDownloadBucket", &Settings::AwsDownloadBucket},
      {"AwsAccessKeyId", &Settings::AwsAccessKeyId, nullptr, true},
      {"AwsSecretAccessKey", &Settings::AwsSecretAccessKey, nullptr, true},
      {"AwsRegion", &Settings::AwsRegion},
      {"AwsEndpoint", &Settings::AwsEndpoint},
      {"PublicBucketUrl", &Settings::PublicBucketUrl},
      {"VersionEndpointHost", &Settings::VersionEndpointHost},
      {"AccountApiDomain", &Settings::AccountApiDomain},
      {"VendorWebDomain", &Settings::VendorWebDomain},
      {"TimeServers", nullptr, &Settings::TimeServers},
      {"RootDir", &Settings::RootDir},
      {"LaunchctlPath", &Settings::LaunchctlPath},
      {"ListenHost", &Settings::ListenHost},
      {"CAFile", &Settings::CAFile},
      {"Resolve", nullptr, &Settings::Resolve},
      {"MaxUnpackedBytes", &Settings::MaxUnpackedBytes},
      {"MaxRequestBodyBytes", &Settings::MaxRequestBodyBytes},
      {"BlockingThreads", &Settings::BlockingThreads},
      {"Proxy", &Settings::Proxy},
      {"DownloadResumeAttempts", &Settings::DownloadResumeAttempts},
      {"ProgressLogSeconds", &Settings::ProgressLogSeconds},
      {"HealthSettleMillis", &Settings::HealthSettleMillis},
      {"SelfUpdateTrialMillis", &Settings::SelfUpdateTrialMillis},
      {"DiskSpaceCheck", &Settings::DiskSpaceCheck},
      {"DiskSpaceMarginBytes", &Settings::DiskSpaceMarginBytes},
  };
  return fields;
}

// Settings whose absence means "use the built-in default" rather than "none".
bool KeepsDefaultWhenAbsent(std::string_view key) {
  return key == "LocalHostName" || key == "RootDir" || key == "LaunchctlPath" ||
         key == "ListenHost" || key == "AwsDownloadBucket" || key == "PublicBucketUrl" ||
         key == "VersionEndpointHost" || key == "AccountApiDomain" || key == "VendorWebDomain" ||
         key == "TimeServers" || key == "AwsRegion" || key == "MaxUnpackedBytes" ||
         key == "MaxRequestBodyBytes" || key == "BlockingThreads" ||
         key == "DownloadResumeAttempts" || key == "ProgressLogSeconds" ||
         key == "HealthSettleMillis" || key == "SelfUpdateTrialMillis" || key == "DiskSpaceCheck" ||
         key == "DiskSpaceMarginBytes";
}

Status Apply(Settings& s, const Field& f, const gojson::Json& v) {
  if (f.text) {
    if (!v.is_string()) return Fail(Errorf("setting {}: a text is expected", f.key));
    std::string value = Clean(v.get<std::string>());
    // Success without a change leaves what the earlier layer stored: an empty TARVO_AwsRegion
    // keeps the file's region, while an empty TARVO_Proxy clears the file's proxy.
    if (value.empty() && KeepsDefaultWhenAbsent(f.key)) return {};
    s.*f.text = value;
    return {};
  }
  std::vector<std::string> list;
  // Environment values always come as a string and are split at commas; array elements are taken
  // whole, untrimmed.
  if (v.is_string()) {
    if (IsPresent(v.get<std::string>())) list = SplitList(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (!e.is_string()) return Fail(Errorf("setting {}: a list of texts is expected", f.key));
      if (IsPresent(e.get<std::string>())) list.push_back(e.get<std::string>());
    }
  } else {
    return Fail(Errorf("setting {}: a list of texts is expected", f.key));
  }
  if (list.empty() && KeepsDefaultWhenAbsent(f.key)) return {};
  s.*f.list = std::move(list);
  return {};
}

}  // namespace

// The whole text has to be a decimal number that fits 64 bits: "", "10MB", "-1" and
// "18446744073709551616" all fail.
Result<std::uint64_t> ParseByteCount(std::string_view key, const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Errorf("invalid {} setting: {}", key, utils::Quote(text)));
  }
  return n;
}

std::string MaskUserInfo(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', start);
  auto slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  return url.substr(0, start) + "***@" + url.substr(at + 1);
}

bool IsPresent(std::string_view value) { return !value.empty() && value != "undefined"; }

std::string Settings::Describe() const {
  std::string out;
  for (const Field& f : Fields()) {
    if (!out.empty()) out += ", ";
    out += f.key;
    out += ": ";
    // Fields marked secret are reported as set or not set; this test comes first so that their
    // text is not printed by the branches below.
    if (f.secret) {
      out += (this->*f.text).empty() ? "not set" : "set";
    } else if (f.text == &Settings::Proxy) {
      out += MaskUserInfo(Proxy);
    } else if (f.text) {
      out += this->*f.text;
    } else {
      std::string joined;
      for (const auto& e : this->*f.list) joined += (joined.empty() ? "" : ",") + e;
      out += "[" + joined + "]";
    }
  }
  return out;
}

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Unset and empty stay distinct, since LoadSettings applies a variable that exists but is empty.
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

Result<Settings> LoadSettings(const std::string& executable_path, const Environment& env) {
  Settings s;
  std::string path;
  bool named = false;
  if (auto named_path = env("TARVO_SETTINGS"); named_path && IsPresent(*named_path)) {
    path = *named_path;
    named = true;
  } else {
    auto slash = executable_path.rfind('/');
    // "/opt/app/tool" looks for "/opt/app/settings.json"; a path without a slash leaves a name
    // relative to the working directory.
    path = (slash == std::string::npos ? std::string() : executable_path.substr(0, slash + 1)) +
           "settings.json";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a file named through TARVO_SETTINGS has to exist; a missing default file leaves the
    // defaults in place.
    if (named) return Fail(Errorf("settings file {}: cannot be opened", path));
  } else {
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = gojson::Parse(buf.str());
    if (!parsed) return Fail(Errorf("settings file {}: {}", path, parsed.error().text()));
    if (!parsed->is_object()) return Fail(Errorf("settings file {}: not a JSON object", path));
    // Going by the table means that unknown members are ignored, and null counts as absent.
    for (const Field& f : Fields()) {
      if (const gojson::Json* v = gojson::FindMember(*parsed, f.key); v && !v->is_null()) {
        if (auto st = Apply(s, f, *v); !st) return Fail(st.error());
      }
    }
  }
  for (const Field& f : Fields()) {
    std::string name = std::string("TARVO_") + f.key;
    if (auto value = env(name); value) {
      if (auto st = Apply(s, f, gojson::Json(*value)); !st) return Fail(st.error());
    }
  }
  // The first of each pair that is set and not empty.
  auto first = [&](const char* upper, const char* lower) {
    // Upper case wins, but an empty value there falls through to the lower-case name.
    for (const char* name : {upper, lower}) {
      if (auto v = env(name); v && !v->empty()) return *v;
    }
    return std::string();
  };
  s.ProxyEnv = ProxyEnvironment{.https = first("HTTPS_PROXY", "https_proxy"),
                                .http = first("HTTP_PROXY", "http_proxy"),
                                .no_proxy = first("NO_PROXY", "no_proxy")};
  return s;
}

// Puts an absolute path under root: "/tmp/r/" and "/etc/x" give "/tmp/r/etc/x". The loop stops at
// one character so that "/" survives; such a root, or an empty one, returns the path unchanged.
std::string RootPath(std::string root, std::string_view absolute) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root == "/") return std::string(absolute);
  if (!absolute.empty() && absolute.front() != '/') return root + "/" + std::string(absolute);
  return root + std::string(absolute);
}

}  // namespace tarvo::build
