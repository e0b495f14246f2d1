// The keystore refresh: at start and then daily the local keystore is compared with the one
// the vendor publishes in the download bucket ("cert/" + the keystore's file name); a different
// one is downloaded, checked and put in place, and the server restarted with it. The first
// cycle opens the start-up gate after its first success or its third failed attempt.
//
// Threads: `AutoUpdateCerts` runs on a `BackgroundTask` of its own; every pause is a wait on its
// context, so `Stop` (or the end of the parent context) ends it within a network time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/awss3/objects.h"
#include "lib/core/awss3/session.h"
#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/core/runtime/task.h"
#include "models/secure_channel.h"

namespace tarvo::server {

// The keystore path that an empty "keystoreParentPath" stands for (relative to the working
// folder).
inline constexpr const char* kDefaultKeystorePath = "../keystore/keystore.p12";
// Local and published times this close name the same keystore.
inline constexpr auto kSameKeystoreTolerance = std::chrono::seconds(1);
// Failed attempts of a cycle after which start-up goes on without a fresh keystore.
inline constexpr int kGateAfterFailures = 3;
// Pauses of a cycle: the first pause times 1, 3, 9, ... up to this factor (7 attempts).
inline constexpr int kLastPauseFactor = 729;
// Every request to the bucket: connection set-up, and time without a byte moving.
inline constexpr awss3::Limits kKeystoreLimits{.connect = std::chrono::seconds(15),
                                               .stall = std::chrono::seconds(30)};

// The keystore's path from the configuration's "keystoreParentPath".
std::string KeystorePath(const std::string& keystore_parent_path);

// What a new keystore restarts (the daemon's `Server`).
class KeystoreUser {
 public:
  virtual ~KeystoreUser() = default;
  // Rebuilds the TLS settings and restarts what serves with them; reports its own failures.
  virtual void Restart() = 0;
};

// The rhythm of the refresh; tests shorten it.
struct RefreshTiming {
  // The first pause inside a cycle; the others are 3, 9, ... 729 times it.
  std::chrono::milliseconds first_pause = std::chrono::seconds(1);
  std::chrono::milliseconds after_success = std::chrono::hours(24);
  std::chrono::milliseconds after_failure = std::chrono::minutes(10);
};

class AutoUpdateCerts {
 public:
  // `settings` gives the bucket, the cloud session and the keystore pass phrase.
  AutoUpdateCerts(models::SecureChannel& gate, KeystoreUser& server,
                  std::shared_ptr<const build::Settings> settings, std::string keystore_path,
                  RefreshTiming timing = {});
  // Stops the task.
  ~AutoUpdateCerts();
  AutoUpdateCerts(const AutoUpdateCerts&) = delete;
  AutoUpdateCerts& operator=(const AutoUpdateCerts&) = delete;

  // Runs refresh cycles on a thread of its own until `parent` ends or `Stop`: a failed cycle is
  // logged ("updating of the certificate error: %s, next attempt after %s") and followed by the
  // next one after `after_failure`, a successful one after `after_success`.
  void Start(const Context& parent);
  // Ends the task and joins its thread. Idempotent.
  void Stop();

  // One refresh cycle (attempts with growing pauses); opens the gate after the first success
  // or the third failure. The last attempt's error, or the context's when it ended.
  Status UpdateCerts(const Context& ctx);
  // One attempt: download and restart when the published keystore differs from the local one.
  Status DoUpdate(const Context& ctx);
  // True when the local keystore is missing or its time differs from the published one's by
  // more than `kSameKeystoreTolerance`.
  Result<bool> IsUpdateCertAvailable(const Context& ctx);

 private:
  void Run(const Context& ctx);

  models::SecureChannel& gate_;
  KeystoreUser& server_;
  const std::shared_ptr<const build::Settings> settings_;
  const std::string path_;
  const RefreshTiming timing_;
  BackgroundTask task_{"keystore refresh"};
};

// The keystore pass phrase: the `C` setting, empty when absent.
std::string KeystorePassPhrase(const build::Settings& settings);

// The keystore's file name: the part of `path` after its last "/"; empty without "/".
std::string KeystoreFileName(const std::string& path);

// The objects under `prefix` of `bucket`: one listing page. Error: "getting bucket list error:
// %s".
Result<std::vector<awss3::Object>> listFolder(const Context& ctx, const awss3::Session& session,
                                              const std::string& bucket, const std::string& prefix);

// The last-modified time of the published keystore "cert/" + `name` in the download bucket of
// `settings`.
// Errors: "connectin to AWS error: %s", "getting list folder error: %s", "file not found (%s)".
Result<std::chrono::system_clock::time_point> LastModifyKeyStoreFile(
    const Context& ctx, const build::Settings& settings, const std::string& name);

// Downloads the published keystore for `path` to a sibling file, and puts it in place (with
// the object's last-modified time) only when it opens with the keystore pass phrase and holds a
// certificate valid now; otherwise the local keystore stays as it was and the sibling is
// removed. `settings` gives the bucket and the pass phrase. Errors: DownloadFile's, "the
// downloaded keystore is not usable: %s", "saving file error: %s".
Status DownloadKeyStoreFile(const Context& ctx, const build::Settings& settings,
                            const std::string& path);

}  // namespace tarvo::server
