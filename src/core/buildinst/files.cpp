#include "core/buildinst/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "config/installer_config.h"
#include "core/buildinst/paths.h"
#include "core/installer/service_info.h"
#include "lib/core/build/build.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"

namespace tarvo::buildinst {
namespace {

constexpr std::size_t kCopyBufferSize = 256 * 1024;
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The absolute, lexically normal form of `path` (against the working folder), without a
// trailing "/".
std::string Normal(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

// The elements of the normal path `path` below the normal folder `root`; none when it does not
// lie strictly below it.
std::optional<std::vector<std::string>> Below(const std::string& path, const std::string& root) {
  std::string prefix = root == "/" ? root : root + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  return Elements(std::string_view(path).substr(prefix.size()));
}

bool IsDotOrBlank(std::string_view element) {
  return element == "." || element == ".." ||
         (!element.empty() && element.find_first_not_of(kBlanks) == std::string_view::npos);
}

// mkdtemp's name for the installer package's download folder: "installer" and six letters or
// digits.
bool IsDownloadFolderName(std::string_view n) {
  constexpr std::string_view kPrefix = "installer";
  if (n.size() != kPrefix.size() + 6 || !n.starts_with(kPrefix)) return false;
  for (unsigned char c : n.substr(kPrefix.size())) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

// A place that may be removed: the root of the area it lies in, and its elements below it.
struct Place {
  std::string root;
  std::vector<std::string> below;
};

// The managed area below the base folder that `target` (normal) lies in, if any.
std::optional<Place> PlaceBelowBase(const std::string& root, const std::string& target) {
  std::string base = Normal(installer::BaseDir(root));
  auto rel = Below(target, base);
  if (!rel) return std::nullopt;
  const std::string& first = rel->front();
  if (first == config::kInstallerServiceName) {
    // Its version folders and the unpacking area; the rest is the running installer's.
    if (rel->size() < 2) return std::nullopt;
    if ((*rel)[1] != kIncomingFolder && !utils::MatchesVersionPattern((*rel)[1])) {
      return std::nullopt;
    }
  } else if (first == utils::kSavedLogsFolder) {
    if (rel->size() < 2) return std::nullopt;
  } else if (!utils::IsServiceName(first)) {
    return std::nullopt;
  }
  return Place{base, std::move(*rel)};
}

// The temporary download folder of the installer package that `target` lies in, if any.
std::optional<Place> PlaceInDownloadFolder(const std::string& target) {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string root = Normal(temp.string());
  auto rel = Below(target, root);
  if (!rel || !IsDownloadFolderName(rel->front())) return std::nullopt;
  return Place{root, std::move(*rel)};
}

// An entry of the old-style installer's working folder that its replacement removes.
std::optional<Place> PlaceInOldInstaller(const std::string& target) {
  if (!config::IsItOldInstallerMode()) return std::nullopt;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  std::string root = Normal(cwd.string());
  auto rel = Below(target, root);
  if (!rel || rel->size() != 1 || rel->front().starts_with("v")) return std::nullopt;
  return Place{root, std::move(*rel)};
}

Error Refuse(const std::string& path, std::string_view reason) {
  return Errorf("refusing to remove {}: {}", path, reason);
}

}  // namespace

Status CheckRemovable(const std::string& root, const std::string& path) {
  if (path.empty()) return Refuse(path, "no path");
  // The base folder's own text may hold "." or ".." (a relative root folder setting); what the
  // caller added to it may not.
  std::string_view added = path;
  if (std::string base = installer::BaseDir(root) + "/"; path.starts_with(base)) {
    added.remove_prefix(base.size());
  }
  for (const auto& e : Elements(added)) {
    if (IsDotOrBlank(e)) return Refuse(path, "a \".\", \"..\" or blank path element");
  }
  std::string target = Normal(path);
  std::optional<Place> place = PlaceBelowBase(root, target);
  if (!place) place = PlaceInDownloadFolder(target);
  if (!place) place = PlaceInOldInstaller(target);
  if (!place) return Refuse(path, "not a service folder or inside one");
  // remove_all follows no link inside the tree; no element on the way to it may be one either.
  std::string at = place->root == "/" ? "" : place->root;
  for (const auto& e : place->below) {
    at += "/" + e;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) break;
      return Refuse(path, ErrnoError("lstat " + at, errno).text());
    }
    if (S_ISLNK(st.st_mode)) return Refuse(path, at + " is a symbolic link");
  }
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR: never retry.
  int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
  }
}

Status CopyFile(const std::string& destination, const std::string& source, const Context& ctx) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return Errorf("open source file {}, error: {}", source, ErrnoError("open " + source, errno));
  }
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) {
    return Errorf("create destination file {}, error: {}", destination,
                  ErrnoError("open " + destination, errno));
  }
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    if (ctx.Done()) return WrapErrorf(ctx.Err(), "copy file error: {}", ctx.Err());
    auto n = ReadSome(in.get(), buffer.get(), kCopyBufferSize, source);
    if (!n) return Errorf("copy file error: {}", n.error());
    if (*n == 0) break;
    if (Status err = WriteAll(out.get(), std::string_view(buffer.get(), *n), destination);
        !err.ok()) {
      return WrapErrorf(err, "copy file error: {}", err);
    }
  }
  // A delayed write error (quota, network file system) shows only here.
  if (int err = out.Close(); err != 0) {
    return Errorf("copy file error: {}", ErrnoError("close " + destination, err));
  }
  return {};
}

Status RemoveDir(const std::string& root, const std::string& path) {
  if (Status refused = CheckRemovable(root, path); !refused.ok()) return refused;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    Error err = ErrnoError("remove " + path, ec.value());
    // A file held open by a running program cannot be removed on that system: it is renamed
    // aside for a later removal.
    if (std::string_view(build::kOperationSystem) == "windows" &&
        ec == std::errc::device_or_resource_busy) {
      log::Warnf("removing error (error will be skipped): {} ({})", err, path);
      std::error_code ignored;
      std::filesystem::rename(path, path + "-remove-it", ignored);
      return {};
    }
    return err;
  }
  log::Infof("directory {} is deleted", path);
  return {};
}

std::string OneLevelUp(const std::string& dir) {
  std::string_view d(dir);
  auto first = d.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  d = d.substr(first, d.find_last_not_of(kBlanks) - first + 1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  auto last = d.rfind('/');
  if (last == std::string_view::npos) return std::string(d);
  return std::string(d.substr(0, last));
}

}  // namespace tarvo::buildinst
