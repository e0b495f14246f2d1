/*
 * Keeps the local keystore file in step with the one published in cloud storage. Run repeats on a
 * background task: each round, UpdateCerts makes a series of DoUpdate attempts with growing
 * pauses, and an attempt compares modification times, downloads and checks a candidate, renames it
 * into place and only then restarts the server that uses it. The gate is closed on the first
 * success, or once a series has failed often enough.
 */
#include "server/keystore_refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/core/awss3/download_file.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/quote.h"
#include "lib/core/utils/replace_file.h"
#include "lib/core/utils/timefmt.h"
#include "lib/microservice/certs/certs.h"

namespace tarvo::server {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point ModTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Makes a completed rename survive a crash; a failure changes nothing that was written.
void SyncFolder(const std::string& folder) {
  // A rename changes the folder, not the file's contents, so the folder itself is what has to be
  // synced.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Removes the file unless it was put in place.
struct RemoveUnlessKept {
  // The destructor covers each early return after the candidate is named, including a failed
  // download that left no file, because the result of unlink is ignored.
  std::string path;
  bool kept = false;
  ~RemoveUnlessKept() {
    if (!kept) ::unlink(path.c_str());
  }
};

}  // namespace

// Despite the parameter's name, its value is returned as the path of the keystore file itself; no
// file name is appended.
std::string KeystorePath(const std::string& keystore_parent_path) {
  return keystore_parent_path.empty() ? kDefaultKeystorePath : keystore_parent_path;
}

std::string KeystorePassPhrase(const build::Settings& settings) {
  const std::string& c = settings.C;
  return build::IsPresent(c) ? c : std::string();
}

// "/data/keystore.p12" gives "keystore.p12", while "keystore.p12" and "/data/" both give an empty
// name, which callers must treat as naming no keystore.
std::string KeystoreFileName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

AutoUpdateCerts::AutoUpdateCerts(models::SecureChannel& gate, KeystoreUser& server,
                                 std::shared_ptr<const build::Settings> settings,
                                 std::string keystore_path, RefreshTiming timing)
    : gate_(gate),
      server_(server),
      settings_(std::move(settings)),
      path_(std::move(keystore_path)),
      timing_(timing) {}

// The task's function uses this object, so the task is stopped before the members are destroyed.
AutoUpdateCerts::~AutoUpdateCerts() { Stop(); }

void AutoUpdateCerts::Start(const Context& parent) {
  task_.Start(parent, [this](const Context& ctx) { Run(ctx); });
}

void AutoUpdateCerts::Stop() { task_.Stop(); }

void AutoUpdateCerts::Run(const Context& ctx) {
  log::Debugf("auto update certificates started");
  for (;;) {
    auto next = timing_.after_success;
    if (auto st = UpdateCerts(ctx); !st) {
      next = timing_.after_failure;
      // An attempt cut short by the end of the context is not reported as a certificate error; the
      // wait below then ends the loop.
      if (!ctx.Done()) {
        log::Errorf("updating of the certificate error: {}, next attempt after {}", st.error(),
                    utils::GoDuration(next));
      }
    }
    if (ctx.WaitFor(next)) {
      log::Infof("function auto update certificates stopped: {}", ctx.Err());
      return;
    }
  }
}

Status AutoUpdateCerts::UpdateCerts(const Context& ctx) {
  Error last;
  int failures = 0;
  // The factor triples each time: a last factor of 9 would give three attempts, followed by pauses
  // of 1, 3 and 9 times first_pause. The last failure is followed by its pause too, and Run then
  // adds after_failure on top.
  for (int factor = 1; factor <= kLastPauseFactor; factor *= 3) {
    auto st = DoUpdate(ctx);
    if (st) {
      gate_.Close();
      return {};
    }
    last = st.error();
    // Start-up goes on with whatever certificate source works rather than wait for the cloud.
    if (++failures >= kGateAfterFailures) gate_.Close();
    const auto pause = timing_.first_pause * factor;
    log::Errorf("updating error: {}, next attempt after {}", last, utils::GoDuration(pause));
    if (ctx.WaitFor(pause)) return Fail(ctx.Err());
  }
  return Fail(last);
}

Status AutoUpdateCerts::DoUpdate(const Context& ctx) {
  // A path without "/" gives no file name, and the empty name would stand for every object of
  // the folder: such a path names no published keystore.
  if (KeystoreFileName(path_).empty()) {
    return Fail(
        Errorf("the keystore path {} names no published keystore: it has no file name "
               "after a \"/\"",
               utils::Quote(path_)));
  }
  auto available = IsUpdateCertAvailable(ctx);
  if (!available) return Fail(available.error());
  // Finding nothing new counts as success: it closes the gate in UpdateCerts and leaves the server
  // running undisturbed.
  if (!*available) {
    log::Debugf("there is no new certificate in the cloud");
    return {};
  }
  if (auto st = DownloadKeyStoreFile(ctx, *settings_, path_); !st) return st;
  server_.Restart();
  log::Debugf("keystore was successfully downloaded");
  return {};
}

Result<bool> AutoUpdateCerts::IsUpdateCertAvailable(const Context& ctx) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // Without a local file there is nothing to compare, so the cloud is not asked for a time and
    // the download follows directly. Any other stat failure is an error, not a reason to replace
    // the file.
    if (errno == ENOENT) {
      log::Warnf("the keystore file was not found ({}), the keystore will update from the cloud",
                 path_);
      return true;
    }
    Error err = ErrnoError("stat " + path_, errno);
    return Fail(WrapErrorf(err, "error reading a certificate keystore file: {} ({})", err, path_));
  }
  auto published = LastModifyKeyStoreFile(ctx, *settings_, KeystoreFileName(path_));
  if (!published) {
    return Fail(WrapErrorf(published.error(),
                           "getting last modification time from AWS S3 bucket error: {}",
                           published.error()));
  }
  // The distance counts in both directions, so a published keystore older than the local file is
  // fetched as well. With a tolerance of 2 s, a gap of 5 s either way means an update, and a gap
  // of exactly 2 s does not.
  auto diff = ModTime(st) - *published;
  if (diff < Clock::duration::zero()) diff = -diff;
  return diff > kSameKeystoreTolerance;
}

Result<std::vector<awss3::Object>> listFolder(const Context& ctx, const awss3::Session& session,
                                              const std::string& bucket,
                                              const std::string& prefix) {
  auto page = awss3::ListObjectsPage(ctx, session, bucket, prefix);
  if (!page) {
    return Fail(WrapErrorf(page.error(), "getting bucket list error: {}", page.error()));
  }
  return std::move(page->objects);
}

Result<Clock::time_point> LastModifyKeyStoreFile(const Context& ctx,
                                                 const build::Settings& settings,
                                                 const std::string& name) {
  auto session = awss3::AwsSessionForDownload(settings, kKeystoreLimits);
  if (!session) {
    return Fail(WrapErrorf(session.error(), "connectin to AWS error: {}", session.error()));
  }
  auto objects =
      listFolder(ctx, *session, settings.AwsDownloadBucket, std::string(awss3::kAwsKeyStoreFolder));
  if (!objects) {
    return Fail(WrapErrorf(objects.error(), "getting list folder error: {}", objects.error()));
  }
  // The very object, not one whose key merely ends with the name ("cert/old-keystore.p12").
  const std::string key = std::string(awss3::kAwsKeyStoreFolder) + name;
  for (const auto& object : *objects) {
    if (object.key == key) return object.last_modified;
  }
  // A missing object is an error rather than "no update", so the attempt counts as failed and is
  // repeated.
  return Fail(Errorf("file not found ({})", name));
}

Status DownloadKeyStoreFile(const Context& ctx, const build::Settings& settings,
                            const std::string& path) {
  const std::string name = KeystoreFileName(path);
  if (name.empty()) {
    return Fail(Errorf("the keystore path {} names no published keystore", utils::Quote(path)));
  }
  const std::string folder = path.substr(0, path.size() - name.size());  // ends with "/"
  // The candidate lies in the target's own folder, so the rename stays within one file system:
  // "/data/keystore.p12" is first written as "/data/.keystore.p12.new".
  RemoveUnlessKept candidate{folder + "." + name + ".new"};
  Status err = awss3::DownloadFile(ctx, settings, candidate.path,
                                   std::string(awss3::kAwsKeyStoreFolder) + name, kKeystoreLimits);
  if (!err.ok()) return err;

  // A keystore that the server could not use never replaces one that it can.
  auto data = utils::ReadFileText(candidate.path);
  if (!data) return Fail(WrapErrorf(data.error(), "saving file error: {}", data.error()));
  // Stays without an error only if the keystore decodes with the pass phrase and its certificate
  // then passes validation; the second check runs only after the first succeeds.
  Error problem;
  auto cert = certs::DecodeKeyStore(*data, KeystorePassPhrase(settings));
  if (!cert) {
    problem = cert.error();
  } else if (auto valid = certs::CertValidate(std::move(*cert)); !valid) {
    problem = valid.error();
  }
  if (!problem.ok()) {
    return Fail(WrapErrorf(problem, "the downloaded keystore is not usable: {}", problem));
  }
  // The rename keeps the modification time that the download gave the file.
  if (::rename(candidate.path.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError("rename " + candidate.path + " " + path, errno);
    return Fail(WrapErrorf(e, "saving file error: {}", e));
  }
  candidate.kept = true;
  // The new file is already in place, so a failed sync does not turn the update into an error.
  SyncFolder(folder);
  return {};
}

}  // namespace tarvo::server
