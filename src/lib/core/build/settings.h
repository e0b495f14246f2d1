// Deployment settings: values supplied with the installation, read once at start.
//
// They come from "settings.json" beside the executable, or the file named by TARVO_SETTINGS;
// each key can be overridden by the environment variable TARVO_<KEY>. A value that is empty or
// "undefined" is absent. Secrets (`C`, `CertContent`, `CertPrivateKey`, `AwsAccessKeyId`,
// `AwsSecretAccessKey`) are never logged or printed: `Describe` shows only whether they are set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::build {

// The proxy variables of the environment the settings were read in. They are not settings of
// their own: they decide only when the `Proxy` setting is empty (see httpclient::ProxyFor).
struct ProxyEnvironment {
  std::string https{};     // HTTPS_PROXY, else https_proxy
  std::string http{};      // HTTP_PROXY, else http_proxy
  std::string no_proxy{};  // NO_PROXY, else no_proxy
};

struct Settings {
  std::string LocalHostName = "localhost.tarvo.com";
  std::string C;               // secret: keystore pass phrase
  std::string CertContent;     // secret: fallback certificate chain (PEM)
  std::string CertPrivateKey;  // secret: its private key (PEM)
  std::string AwsDownloadBucket = "tarvo-builds";
  std::string AwsAccessKeyId;      // secret
  std::string AwsSecretAccessKey;  // secret
  std::string AwsRegion = "eu-central-1";
  std::string AwsEndpoint;  // empty: the regional endpoint of AwsRegion
  std::string PublicBucketUrl = "https://tarvo-builds.s3.amazonaws.com";
  std::string VersionEndpointHost = "version.tarvo.com";
  std::string AccountApiDomain = "api.tarvo.com";
  std::string VendorWebDomain = "tarvo.com";
  std::vector<std::string> TimeServers = {
      "time.apple.com", "time.google.com", "time.cloudflare.com", "time.windows.com",
      "pool.ntp.org",   "time.nist.gov",   "time.facebook.com"};
  std::string RootDir = "/";
  std::string LaunchctlPath = "launchctl";
  std::string ListenHost = "127.0.0.1";
  std::string CAFile;
  std::vector<std::string> Resolve;  // curl --connect-to entries HOST:PORT:ADDRESS:PORT2
  // Refuse a build archive whose entries unpack to more bytes than this (decimal text).
  std::string MaxUnpackedBytes = "4294967296";
  // Refuse a local API request whose body is longer than this (decimal text).
  std::string MaxRequestBodyBytes = "10485760";
  // Threads of the blocking pool that runs local API requests (decimal text; 0: 4 per core,
  // at least 8). A request that finds them all busy and the queue full is answered 503.
  std::string BlockingThreads = "0";
  // Proxy of every outgoing connection except those to the managed services on this machine
  // (an http:// URL such as "http://127.0.0.1:3128"). Empty: the HTTPS_PROXY/https_proxy,
  // HTTP_PROXY/http_proxy and NO_PROXY/no_proxy environment variables decide; without them,
  // direct connections. A user name and password in it are never logged.
  std::string Proxy;
  // Filled by LoadSettings from the environment; never a key of the file.
  ProxyEnvironment ProxyEnv;
  // Attempts to resume a build download whose connection broke (decimal text; 0: a broken
  // download fails at once).
  std::string DownloadResumeAttempts = "5";
  // Seconds between the progress lines of a running download (decimal text; 0: no such lines).
  std::string ProgressLogSeconds = "5";
  // How long a newly started version must stay up (and, with a port, start listening) before
  // a version change counts it as started (decimal milliseconds; 0: no check).
  std::string HealthSettleMillis = "5000";
  // How long the installer's staged binary may take for its trial run with -v before it
  // replaces the running one (decimal milliseconds; 0: no trial run).
  std::string SelfUpdateTrialMillis = "5000";
  // Whether a download first checks the free space of the target file system ("1", or "0":
  // no check), and the bytes that must stay free beyond what the build needs (decimal text).
  std::string DiskSpaceCheck = "1";
  std::string DiskSpaceMarginBytes = "104857600";

  // Every setting on one line, secrets as "set" or "not set".
  std::string Describe() const;
};

// A byte-count setting's decimal text as a number; error "invalid <key> setting: %q".
Result<std::uint64_t> ParseByteCount(std::string_view key, const std::string& text);

// `url` with its user name and password (if any) replaced by "***", for log lines.
std::string MaskUserInfo(const std::string& url);

// True when a raw value counts as present: not empty and not "undefined".
bool IsPresent(std::string_view value);

// A lookup of environment variables: the value, or none when the variable is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// Reads the settings file and `env` (TARVO_SETTINGS, TARVO_<KEY>, the proxy variables) and
// returns them. `executable_path` locates the default "settings.json". A missing default file
// is not an error; a named file that is missing, a file that is not a JSON object, or a value
// of the wrong type is.
Result<Settings> LoadSettings(const std::string& executable_path,
                              const Environment& env = ProcessEnvironment);

// `absolute` ("/Library/Tarvo", "/etc/hosts") below `root`, the `RootDir` setting ("/" or
// empty: the path as it is).
std::string RootPath(std::string root, std::string_view absolute);

}  // namespace tarvo::build
