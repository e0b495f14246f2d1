/*
 * Fetches an installer executable from the build repository and puts it in the place of an
 * existing one. SelfUpdate finds the path of the running executable and hands it to
 * SelfUpdateExecutable, which downloads into a new temporary folder, compares the two files and
 * swaps them when they differ. That folder passes from step to step: DownloadInstaller removes it
 * when it fails after making it, and once it has returned a path its caller must remove it. The
 * swap prepares a full copy beside the destination and then renames, so a half-written file does
 * not stand at the destination's path.
 */
#include "core/buildinst/installer_package.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "config/installer_config.h"
#include "core/buildinst/catalogue.h"
#include "core/buildinst/checksum.h"
#include "core/buildinst/download.h"
#include "core/buildinst/files.h"
#include "core/buildinst/transfer_limits.h"
#include "lib/core/build/build.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/executable.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::buildinst {
namespace {

// The body of a GET of `url` into `path`, whatever the answer's status.
Status FetchToFile(const Context& ctx, const build::Settings& settings, const std::string& url,
                   const std::string& path) {
  // An error page is saved just as a binary would be, so the caller has to check the content;
  // DownloadInstaller does it by checksum.
  httpclient::Request req;
  req.network = httpclient::NetworkOf(settings);
  req.url = url;
  req.ctx = ctx;
  BoundRepositoryRequest(req);
  auto resp = httpclient::Do(std::move(req));
  if (!resp) return resp.error();
  return ErrorOf(SaveBody(*resp->body, path));
}

// Copies `source` to `path` with `mode`, flushed to disk before it is renamed into place.
Status CopyWithMode(const std::string& source, const std::string& path, mode_t mode) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return ErrnoError("open " + source, errno);
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out.valid()) return ErrnoError("open " + path, errno);
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto n = ReadSome(in.get(), buf.data(), buf.size(), source);
    if (!n) return n.error();
    if (*n == 0) break;
    if (Status err = WriteAll(out.get(), std::string_view(buf.data(), *n), path); !err.ok())
      return err;
  }
  // open() applies the umask to the mode and ignores the mode when the file already exists, so it
  // is set again here: 0755 under umask 077 would otherwise give 0700.
  if (::fchmod(out.get(), mode) != 0) return ErrnoError("chmod " + path, errno);
  // Without the flush, a crash soon after the rename could leave the final name on a file whose
  // data never reached the disk.
  if (::fsync(out.get()) != 0) return ErrnoError("sync " + path, errno);
  // Closed by hand because a write error may show up only at close, and the destructor could not
  // report it.
  if (int e = out.Close(); e != 0) return ErrnoError("close " + path, e);
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoError("rename " + from + " " + to, errno);
  }
  return {};
}

// An ok comparison means that the files differ and the swap goes ahead. The latest-version error
// means there is nothing to do and becomes success; any other error ends the update before the
// executable is touched.
Status CompareAndReplace(const std::string& executable, const std::string& downloaded) {
  Status cmp = BinaryCompare(executable, downloaded);
  if (cmp.Is(config::ErrorInstallerLatestVersion())) return {};
  if (!cmp.ok()) return WrapErrorf(cmp, "file comparison error: {}", cmp);
  log::Infof("start replacing installer, dest: {}, src: {}", executable, downloaded);
  if (Status err = ReplaceExecutable(executable, downloaded); !err.ok()) {
    return WrapErrorf(err, "error replasing file: {}", err);
  }
  log::Info("replacing the installer: successfully");
  return {};
}

}  // namespace

std::string InstallerBinaryFileInSource() {
  std::string os = build::kOperationSystem;
  if (os == "darwin" || os == "linux") return std::string(config::kInstallerServiceName) + "_" + os;
  return std::string(config::kInstallerNameInBucket) + "_" + os + "_amd64";
}

// A local source "/mnt/builds" in production gives "/mnt/builds/production/" and the file name.
// Both bases are joined as they come, so a trailing "/" on either would be doubled.
std::string GetLink(const std::string& public_bucket_url, const std::string& file_name,
                    const std::string& source, bool production) {
  std::string env = production ? "/production/" : "/test/";
  if (source.empty() || IsURL(source)) {
    return public_bucket_url + env + file_name;
  }
  return source + env + file_name;
}

Result<std::string> DownloadInstaller(const Context& ctx, const build::Settings& s,
                                      const std::string& source, const std::string& source_checksum,
                                      bool production) {
  std::string file_name = InstallerBinaryFileInSource();
  std::string link = GetLink(s.PublicBucketUrl, file_name, source, production);
  std::string tmpl = (std::filesystem::temp_directory_path() / "installerXXXXXX").string();
  // mkdtemp writes the generated name over the X's, so from here on `tmpl` is the path of the real
  // folder.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(
        Errorf("temporary folder creation error: {}", ErrnoError("mkdtemp " + tmpl, errno)));
  }
  std::string target = tmpl + "/" + file_name;
  log::Infof("link to download: {}, download to: {}", link, target);
  // A download that is not used leaves nothing in the temporary area.
  auto discard = [&](Error err) {
    // A failed clean-up is only logged, so that the caller still gets the error that ended the
    // download.
    if (Status removed = RemoveDir(s.RootDir, tmpl); !removed.ok())
      log::Warnf("download clean-up error: {}", removed);
    return Fail(std::move(err));
  };
  // The link is tested and not `source`, because an empty source also leads to the public bucket
  // address.
  bool url = IsURL(link);
  Status err = url ? FetchToFile(ctx, s, link, target) : CopyFile(target, link);
  if (!err.ok()) return discard(WrapErrorf(err, "error downloading a new file: {}", err));
  if (url) {
    auto tag = GetS3MultipartMD5Sum(target);
    if (!tag) return discard(tag.error());
    // The texts must match exactly, so `source_checksum` has to be in the form
    // GetS3MultipartMD5Sum gives. This is also where a saved error page is turned down.
    if (*tag != source_checksum) {
      return discard(
          Errorf("download error, source checksum:{}, the checksum of the downloaded file:{}",
                 source_checksum, *tag));
    }
  }
  return target;
}

Status ReplaceExecutable(const std::string& destination, const std::string& source) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) return ErrnoError("stat " + destination, errno);
  std::string fresh = destination + ".new";
  std::string old = destination + ".old";
  // The copy is made beside the destination because rename() cannot cross file systems, and the
  // temporary folder may be on another one. The mask drops the file type and keeps the permission
  // bits: 0100755 becomes 0755. Until the next step the destination is untouched.
  if (Status err = CopyWithMode(source, fresh, st.st_mode & 07777); !err.ok()) return err;
  // A running process keeps its file through a rename, so it goes on executing from ".old".
  if (Status err = Rename(destination, old); !err.ok()) return err;
  if (Status err = Rename(fresh, destination); !err.ok()) {
    // Without this the installer would have no executable at its path.
    if (Status undo = Rename(old, destination); !undo.ok())
      log::Errorf("restoring {}: {}", destination, undo);
    return err;
  }
  // The new executable is already in place here, so an error from either removal does not mean
  // that the old one is back.
  if (::unlink(old.c_str()) != 0) return ErrnoError("remove " + old, errno);
  if (::unlink(source.c_str()) != 0) return ErrnoError("remove " + source, errno);
  return {};
}

Status SelfUpdateExecutable(const Context& ctx, const build::Settings& s,
                            const std::string& executable, const std::string& source,
                            bool production, const std::string& source_checksum) {
  log::Infof("current installer file: {}", executable);
  auto downloaded = DownloadInstaller(ctx, s, source, source_checksum, production);
  if (!downloaded)
    return Errorf("selfupdate, error downloading a new file: {}", downloaded.error());
  log::Infof("downloaded installer file: {}", *downloaded);
  // The result is held until the folder is gone, so the clean-up runs after success and failure
  // alike. A completed swap has already deleted the file, but not the folder around it.
  Status err = CompareAndReplace(executable, *downloaded);
  std::string folder = std::filesystem::path(*downloaded).parent_path().string();
  if (Status removed = RemoveDir(s.RootDir, folder); !removed.ok())
    log::Warnf("download clean-up error: {}", removed);
  return err;
}

Status SelfUpdate(const Context& ctx, const build::Settings& s, const std::string& source,
                  bool production, const std::string& source_checksum) {
  auto exe = utils::Executable();
  if (!exe) {
    return Errorf("can't get information about the current process file: {}", exe.error());
  }
  return SelfUpdateExecutable(ctx, s, *exe, source, production, source_checksum);
}

}  // namespace tarvo::buildinst
