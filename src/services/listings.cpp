// Listings, information and documents: the read-only operations of the service manager.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/buildinst/paths.h"
#include "core/installer/launchd.h"
#include "core/installer/service_info.h"
#include "lib/core/build/build.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "lib/core/utils/replace_file.h"
#include "services/errors.h"
#include "services/installer_service.h"
#include "services/version_order.h"

namespace tarvo::services {
namespace {

using IntegrationPtr = std::shared_ptr<models::Integration>;

// Empty parts are kept, so n separators give n + 1 parts: "a//b" gives "a", "", "b", and an empty
// string gives one empty part. On the last part `at` is npos, and substr cuts the oversized count
// at the end of the string.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The installed entry of one service: its lowest version whose folder, binary, control
// object and status (from the listing's job table) can all be had; null when there is none.
IntegrationPtr FirstInstalled(InstallerService& svc, const std::string& name,
                              const std::vector<buildsrc::BuildInfo>& builds,
                              const Result<installer::JobTable>& jobs, bool with_config) {
  // The first usable build wins, so "lowest version" holds only when the caller passes builds in
  // ascending order; FullServiceList sorts them that way. A failure in one build is logged at most
  // and the next one is tried.
  for (const auto& b : builds) {
    auto handle = svc.NewHandle(name, b.Version);
    auto work_dir = handle->GetWorkingDir();
    if (!work_dir) continue;
    auto exe = handle->GetExePath();
    if (!exe) {
      log::Debugf("installedServiceList, GetExePath error: {}", exe.error());
      continue;
    }
    auto control = svc.NewControl(name, kServiceDescription, *work_dir, *exe, build::Version);
    if (!control) {
      log::Debugf("installedServiceList, NewInstaller error: {}", control.error());
      continue;
    }
    // A failed job table becomes a failed status for each build, so the service drops out of the
    // listing instead of showing an unknown state.
    auto status = jobs
                      ? installer::StatusFromTable(*jobs, installer::MakeConfig((*control)->Info()))
                      : Result<installer::ServiceStatus>(Fail(jobs.error()));
    if (!status) {
      log::Debugf("installedServiceList, Status error: {}", status.error());
      continue;
    }
    const installer::ServiceInfo& info = (*control)->Info();
    auto entry = std::make_shared<models::Integration>();
    entry->Name = name;
    entry->Filename = info.BinaryFileName();
    entry->Port = info.GetPort();
    entry->Status = installer::StatusText(*status);
    entry->Version = b.Version;
    entry->WorkingDir = info.WorkDirectory();
    // The config is read last, and a failure there gives an empty text without costing the service
    // its entry.
    entry->Config = svc.getConfigFromFile(*work_dir, with_config);
    return entry;
  }
  return nullptr;
}

// A binary named by the binary-name rule in its version folder, as an entry; nothing for
// every other path. The diagnostic lines go to standard output.
std::optional<buildsrc::BuildInfo> BuildInfoFromPath(const std::string& path) {
  fmt::print("buildInfoFromPath, path {}\n", path);
  // The path must be relative to the base folder, with exactly three elements. For example
  // "alpha/1.2.0/alpha_1.2.0_darwin_arm64" gives Name alpha, Version 1.2.0, Os darwin and Arch
  // arm64.
  auto elements = Split(path, '/');
  if (elements.size() != 3) return std::nullopt;
  const std::string& file = elements[2];
  if (file.find(elements[0]) == std::string::npos) {
    fmt::print("buildInfoFromPath, sPath[2], sPath[0] {} {}\n", file, elements[0]);
    return std::nullopt;
  }
  auto parts = Split(file, '_');
  // An underscore inside the service name or the version makes more than four parts, and the file
  // is then passed over.
  if (parts.size() != 4) {
    fmt::print("buildInfoFromPath, sName [{}]\n", fmt::join(parts, " "));
    return std::nullopt;
  }
  const std::string& last = parts[3];
  // An ending is optional but must be ".jar" when there is one: "arm64" and "arm64.jar" both give
  // Arch arm64, while "arm64.exe" is turned down.
  auto dot = last.rfind('.');
  if (dot != std::string::npos && last.substr(dot) != ".jar") {
    fmt::print("buildInfoFromPath, sName[3] {}\n", last);
    return std::nullopt;
  }
  buildsrc::BuildInfo b;
  b.Name = elements[0];
  b.Os = parts[2];
  b.Arch = last.substr(0, last.find('.'));
  // The version comes from the folder, not from the file name; the two are not compared.
  b.Version = elements[1];
  b.Filename = file;
  return b;
}

// Depth first in lexical order, files and folders; a path that cannot be read is logged and
// the walk goes on.
void WalkBase(const std::string& dir, const std::string& root,
              const std::function<void(const std::string&)>& visit) {
  std::error_code ec;
  std::vector<std::string> names;
  // Names are gathered before any visit because a directory iterator promises no order. If reading
  // fails halfway, the names already gathered are dropped too and this folder is left out as a
  // whole.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    log::Errorf("{}", ErrnoError("open " + dir, ec.value()));
    return;
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = fmt::format("{}/{}", dir, n);
    // The root is passed with its trailing slash, so the visitor gets "alpha/1.2.0/file" with no
    // leading slash. A leading slash would add an empty first element and break the three-element
    // test in BuildInfoFromPath.
    visit(path.substr(root.size()));
    struct stat st {};
    // lstat does not follow links, so a link to a folder is visited as a name but not entered, and
    // a link back to a parent cannot make the walk endless.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) WalkBase(path, root, visit);
  }
}

Reply Document(InstallerService& svc, const models::InstallerRequest& req, bool readme) {
  const std::string& entity = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  // The names are checked before they are used to look up a folder, and a failed check ends the
  // request without touching the file system.
  if (tarvo::Status bad = utils::CheckServiceNames(entity, version); !bad.ok()) return Fail(bad);
  auto work_dir = svc.NewHandle(entity, version)->GetWorkingDir();
  if (!work_dir) {
    if (readme) {
      log::Info("unable to get working path");
      log::Errorf("{}", work_dir.error());
    } else {
      log::Errorf("unable to get working path, error: {}", work_dir.error());
    }
    return Fail(work_dir.error());
  }
  std::string path = *work_dir + "/" + (readme ? "README.md" : "DESCRIPTION.md");
  struct stat st {};
  // A document that does not exist ends here with the system's error text and no log line; the
  // read further down logs its own failures.
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (readme) {
    log::Infof("get README path {}", path);
  } else {
    log::Infof("get DESCRIPTION path {}", path);
  }
  auto text = utils::ReadFileText(path);
  if (!text) {
    log::Info(readme ? "unable to read readme" : "unable to read description");
    log::Errorf("{}", text.error());
    return Fail(text.error());
  }
  models::InstallerData data;
  (readme ? data.Readme : data.Description) = *text;
  return OkResponse("", std::move(data));
}

}  // namespace

// The result has one element per build: service names when the entity is empty, otherwise the
// versions of that entity. Names therefore repeat, and removing the repeats is left to the caller.
Result<std::vector<std::string>> InstallerService::serviceList(const Context& ctx,
                                                               const std::string& entity) {
  auto builds = NewHandle(entity, "")->List(ctx);
  if (!builds) return Fail(builds.error());
  std::vector<std::string> out;
  out.reserve(builds->size());
  for (const auto& b : *builds) out.push_back(entity.empty() ? b.Name : b.Version);
  return out;
}

Reply InstallerService::List(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& entity = req.Desc.Entity;
  // An empty entity is a valid request for all service names, so it skips the name check.
  if (!entity.empty()) {
    if (tarvo::Status bad = utils::CheckServiceNames(entity, ""); !bad.ok()) return Fail(bad);
  }
  auto names = serviceList(ctx, entity);
  if (!names) return Fail(names.error());
  std::vector<std::string> list;
  if (entity.empty()) {
    // A service with three builds comes back three times from serviceList, so the names are
    // reduced to one each here.
    list = RemoveDuplicates(*names);
  } else {
    list = std::move(*names);
    SortStringListByVersion(list);
  }
  auto at = std::lower_bound(list.begin(), list.end(), std::string(config::kInstallerServiceName));
  // lower_bound gives a position, not a match, so the element is compared before it is erased.
  if (at != list.end() && *at == config::kInstallerServiceName) list.erase(at);
  models::InstallerData data;
  data.List = std::move(list);
  data.Intgrs = models::Integrations::Empty();
  return InstallerResponseOf("OK", "", std::move(data));
}

// Builds one entry per service that has a usable build; the others are left out without an error.
// A failed job table is not reported to the caller either, since it only shows as missing entries.
std::vector<IntegrationPtr> InstallerService::installedServiceList(const Context& ctx,
                                                                   const ServiceList& list,
                                                                   bool with_config) {
  // One `launchctl list` for every service of the listing, not one query a service.
  auto jobs = jobs_.Get(ctx);
  std::vector<IntegrationPtr> out;
  for (const auto& [name, builds] : list) {
    if (auto e = FirstInstalled(*this, name, builds, jobs, with_config))
      out.push_back(std::move(e));
  }
  // This call can change the entries, so it must come before the sort; otherwise the list could be
  // returned out of name order.
  addInstallerOldVersion(out, with_config);
  SortIntegrationsByName(out);
  return out;
}

// An empty string stands for three cases: the config was not asked for, its path could not be
// made, or the file could not be read. The last two are told apart only in the log.
std::string InstallerService::getConfigFromFile(const std::string& work_dir, bool with_config) {
  if (!with_config) return "";
  auto path = installer::MakePath({work_dir, "config.json"});
  if (!path) {
    log::Errorf("getting config file name, error: {}", path.error());
    return "";
  }
  auto text = utils::ReadFileText(*path);
  if (!text) {
    log::Errorf("read config file error: {}", text.error());
    return "";
  }
  return *text;
}

Reply InstallerService::Info(const Context& ctx, bool use_cache) {
  std::string message = "Installer service is running";
  std::vector<IntegrationPtr> integrations;
  auto list = FullServiceList(ctx, use_cache);
  if (!list) {
    // A failed listing does not fail the request: the reply is still OK, with the error text as
    // its message and no integrations.
    message = list.error().text();
  } else {
    // use_cache also decides whether configs are read, so a call that allows the cache carries
    // each service's config text and a call that forces a fresh listing leaves it empty.
    integrations = installedServiceList(ctx, *list, use_cache);
    auto own = std::find_if(integrations.begin(), integrations.end(), [](const IntegrationPtr& e) {
      return e->Name == config::kInstallerServiceName;
    });
    if (own != integrations.end()) integrations.erase(own);
  }
  return OkResponse(message,
                    models::NewInstallerData(models::Integrations{std::move(integrations)}, ""));
}

// Finds services by walking the base folder instead of asking a build handle. Unreadable folders
// are only logged by the walk, so the result can be partial but is not an error.
Result<ServiceList> InstallerService::serviceListFromLocal() {
  ServiceList grouped;
  std::string root = installer::BaseDir(platform_->settings->RootDir);
  WalkBase(root, root + "/", [&](const std::string& relative) {
    // The assignment replaces the whole list, so a service ends up with a single build: the last
    // matching file in walk order.
    if (auto b = BuildInfoFromPath(relative)) grouped[b->Name] = {*b};
  });
  return grouped;
}

Reply InstallerService::LocalServiceList(const Context& ctx) {
  auto grouped = serviceListFromLocal();
  if (!grouped) return Fail(grouped.error());
  models::InstallerData data;
  data.Version = build::Version;
  // The local builds go through the same installed check as the full listing, so a file on disk is
  // not enough: the service also needs a control object and a status. Configs are included here.
  data.Intgrs = models::Integrations{installedServiceList(ctx, *grouped, true)};
  return OkResponse("Installer service is running", std::move(data));
}

Result<std::vector<IntegrationPtr>> InstallerService::InstallerInfo() {
  auto app = c_->AppInfo();
  std::string app_version = app ? app->Version : "";
  const std::string& root = platform_->settings->RootDir;
  // This object serves only to work out the config file's path, so fixed texts fill the fields
  // that do not matter for that.
  auto info = installer::NewServiceInfo(root, config::kInstallerServiceName, "", "desc", "",
                                        "binaryPath", app_version);
  auto text = utils::ReadFileText(info.FullConfigFileName());
  if (!text) {
    log::Info("unable to read config");
    log::Errorf("{}", text.error());
    // Without a readable config there is no entry at all, unlike in the listings, where the text
    // is just left empty.
    return Fail(text.error());
  }
  auto entry = std::make_shared<models::Integration>();
  entry->Name = config::kInstallerServiceName;
  entry->Filename = "installer2_darwin";
  auto srv = c_->Copy()->SrvCfg();
  entry->Port = srv ? srv->Port.Int() : 0;
  // The status is set directly; launchd is not asked.
  entry->Status = installer::StatusText(installer::ServiceStatus::kRunning);
  entry->Version = app_version;
  entry->WorkingDir = installer::BaseDir(root) + "/" + config::kInstallerServiceName;
  entry->Config = *text;
  return std::vector<IntegrationPtr>{entry};
}

// Only the ServiceInfo part of the reply is filled; Status, Message and Data keep their defaults.
// Missing application details are replaced by an empty AppInfo.
Reply InstallerService::ServiceInfo(const std::vector<httpclient::CertInfo>& certs) {
  auto app = c_->AppInfo();
  models::InstallerResponse reply;
  reply.ServiceInfo = httpclient::GetServiceInfo(certs, app ? *app : log::AppInfo{}).ToJson();
  return reply;
}

Reply InstallerService::Readme(const models::InstallerRequest& req) {
  return Document(*this, req, true);
}

Reply InstallerService::Description(const models::InstallerRequest& req) {
  return Document(*this, req, false);
}

Reply InstallerService::Logs(const models::InstallerRequest& req) {
  const std::string& entity = req.Desc.Entity;
  if (tarvo::Status bad = utils::CheckServiceNames(entity, req.Desc.Version); !bad.ok())
    return Fail(bad);
  // The service is found by name alone: folder and binary are left empty, and the version takes no
  // further part after the check.
  auto control = NewControl(entity, "", "", "", build::Version);
  if (!control) {
    log::Infof("{} unable to get installer instance", entity);
    return Fail(Errorf("{} unable to get installer instance", entity));
  }
  auto lines = (*control)->Logs();
  if (!lines) {
    log::Info("unable to get service logs");
    // The caller gets this fixed text; the underlying error is not passed on.
    return Fail(Error::New("unable to get service logs"));
  }
  models::InstallerData data;
  data.Logs = std::move(*lines);
  return OkResponse("", std::move(data));
}

IntegrationPtr InstallerService::getServiceInfo(const ServiceList& list, const std::string& name,
                                                const std::string& new_version) {
  auto it = list.find(name);
  if (it == list.end() || it->second.empty()) return nullptr;
  // The list is const and may be used again by the caller, so a copy is sorted.
  auto builds = it->second;
  SortBuildListByVersion(builds);
  // An empty new_version means the highest one: with builds 1.0.0 and 2.0.0 it picks 2.0.0. A
  // given version must match a build's version exactly, or the result is null.
  std::string wanted = new_version.empty() ? builds.back().Version : new_version;
  for (const auto& b : builds) {
    if (b.Version != wanted) continue;
    auto entry = std::make_shared<models::Integration>();
    entry->Name = name;
    entry->Filename = b.Filename;
    entry->Version = b.Version;
    // The folder is computed from the name and version, so it need not exist yet. Port, Status and
    // Config are not filled in for such an entry.
    entry->WorkingDir = buildinst::ServicePath(platform_->settings->RootDir, name, b.Version);
    return entry;
  }
  return nullptr;
}

Result<std::pair<models::Integration, models::Integration>>
InstallerService::GetCurrentAndNewServiceInfo(const Context& ctx, const std::string& name,
                                              const std::string& new_version) {
  if (tarvo::Status bad = utils::CheckServiceNames(name, new_version); !bad.ok()) return Fail(bad);
  // The cache is bypassed so that a recently added build can be found; a successful call also
  // refreshes the cache.
  auto list = FullServiceList(ctx, false);
  if (!list) return Fail(list.error());
  auto installed = installedServiceList(ctx, *list, false);
  if (installed.empty()) {
    return Fail(Errorf("the new version was not found (service name: {}, new version: {})", name,
                       new_version));
  }
  auto current = std::find_if(installed.begin(), installed.end(),
                              [&](const IntegrationPtr& e) { return e->Name == name; });
  if (current == installed.end()) {
    return Fail(Errorf("current service version not found ({})", name));
  }
  auto next = getServiceInfo(*list, name, new_version);
  if (!next) return Fail(ErrorNewVersionNotFound());
  // Both entries are copied out, so the pair does not depend on the lists. With 1.0.0 installed,
  // 2.0.0 available and no version given, it holds 1.0.0 and then 2.0.0.
  return std::make_pair(**current, *next);
}

}  // namespace tarvo::services
