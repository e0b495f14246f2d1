/*
 * Collects a description of the Linux host from uname and from files under the source's root
 * directory. Query fills one record: kernel fields first, then the distribution, the host ID and
 * the boot time. Only uname and the boot time can make it fail; an unreadable os-release or ID
 * file just leaves its fields as they were or empty. HostInfo runs any such source and turns both
 * an error and an empty answer into an error with a common prefix.
 */
#include "lib/core/utils/hostinfo.h"

#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tarvo::utils {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An empty file gives an empty string; nullopt means it could not be opened or read. The stream is
// copied to its end without asking for a size, which matters because proc files report a size of
// zero.
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A value of an os-release line, its shell quotes removed.
std::string Unquote(std::string_view v) {
  v = Trim(v);
  // The length check keeps a lone quote from counting as both ends of a pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash is dropped and the character after it kept, so a\"b becomes a"b; a backslash at
    // the very end stays.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

void ReadOsRelease(const std::filesystem::path& root, HostInfoStat& info) {
  auto text = ReadFile(root / "etc/os-release");
  // The fallback is read only when the first file is unreadable, not when it lacks a key.
  if (!text) text = ReadFile(root / "usr/lib/os-release");
  if (!text) return;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = Trim(std::string_view(line).substr(0, eq));
    std::string value = Unquote(std::string_view(line).substr(eq + 1));
    // Later lines overwrite earlier ones, so the last ID wins.
    if (key == "ID") info.Platform = value;
    if (key == "VERSION_ID") info.PlatformVersion = value;
  }
}

// 32 hex digits as 8-4-4-4-12; anything else as it is.
std::string AsUuid(std::string_view id) {
  if (id.size() != 32) return std::string(id);
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string(id);
  }
  std::string out(id);
  // Inserting from the back keeps the smaller positions valid, as each dash shifts only what
  // follows it.
  for (std::size_t pos : {20u, 16u, 12u, 8u}) out.insert(pos, 1, '-');
  return out;
}

std::string ReadHostId(const std::filesystem::path& root) {
  // The firmware's UUID is the platform UUID proper, but only root may read it.
  if (auto uuid = ReadFile(root / "sys/class/dmi/id/product_uuid")) {
    // A blank file falls through to the machine ID.
    if (auto id = Trim(*uuid); !id.empty()) return std::string(id);
  }
  if (auto machine = ReadFile(root / "etc/machine-id")) {
    if (auto id = Trim(*machine); !id.empty()) return AsUuid(id);
  }
  return {};
}

Result<std::uint64_t> ReadBootTime(const std::filesystem::path& root) {
  const auto path = root / "proc/stat";
  // Cleared so that an error left by an earlier call is not reported; EIO stands in when the
  // stream sets none.
  errno = 0;
  auto text = ReadFile(path);
  if (!text) return Fail(ErrnoError(fmt::format("open {}", path.string()), errno ? errno : EIO));
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view l(line);
    if (!l.starts_with("btime ")) continue;
    auto v = Trim(l.substr(6));
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // Trailing text or overflow ends the search, giving the same error as a missing line.
    if (ec != std::errc() || end != v.data() + v.size()) break;
    return seconds;
  }
  return Fail(Errorf("could not find btime in {}", path.string()));
}

}  // namespace

std::string HostInfoStat::Describe() const {
  return fmt::format(
      "{{Hostname:{} OS:{} Platform:{} PlatformVersion:{} KernelVersion:{} KernelArch:{} "
      "HostID:{} BootTime:{}}}",
      Hostname, OS, Platform, PlatformVersion, KernelVersion, KernelArch, HostID, BootTime);
}

Result<std::optional<HostInfoStat>> LinuxHostInfoSource::Query() const {
  struct utsname uts {};
  if (uname(&uts) != 0) return Fail(ErrnoError("uname", errno));
  HostInfoStat info;
  info.Hostname = uts.nodename;
  info.OS = Lower(uts.sysname);
  info.KernelVersion = uts.release;
  info.KernelArch = uts.machine;
  ReadOsRelease(root_, info);
  info.HostID = ReadHostId(root_);
  auto boot = ReadBootTime(root_);
  if (!boot) return Fail(boot.error());
  info.BootTime = *boot;
  return info;
}

const HostInfoSource& PlatformHostInfoSource() {
  static const LinuxHostInfoSource source;
  return source;
}

Result<HostInfoStat> HostInfo(const HostInfoSource& source) {
  auto info = source.Query();
  if (!info) return Fail(WrapErrorf(info.error(), "getting information error: {}", info.error()));
  if (!info->has_value()) return Fail(Error::New("getting information error: empty response"));
  return std::move(**info);
}

}  // namespace tarvo::utils
