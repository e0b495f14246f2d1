// Managed-service configuration and ports: reading and replacing a service's config.json,
// the port it is configured with, and the dynamic-port check run before a start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>

#include "core/installer/launchd.h"
#include "core/installer/service_info.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/gojson.h"
#include "lib/core/utils/plain_name.h"
#include "lib/core/utils/raw_json.h"
#include "lib/core/utils/replace_file.h"
#include "services/installer_service.h"
#include "services/ports.h"

namespace tarvo::services {
namespace {

constexpr int kInstallerPort = 7777;
constexpr int kWindowStart = 100;  // first candidate above the configured port
constexpr int kWindowEnd = 150;    // the window ends before this offset, or at 65535
constexpr int kMaxPort = 65535;
constexpr const char* kIndent = "    ";

// The top-level members of a JSON object text as Go decodes it into a map of raw values:
// names decoded, each value's text as it stands, a later duplicate replacing an earlier one.
// Null gives no members.
Result<std::map<std::string, std::string>> DecodeRawObject(std::string_view text) {
  auto tree = gojson::Parse(text);
  if (!tree) return Fail(tree.error());
  std::map<std::string, std::string> members;
  if (tree->is_null()) return members;
  if (!tree->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type map[string]json.RawMessage",
                       gojson::KindName(*tree)));
  }
  for (auto& m : utils::RawMembers(text)) members[m.key] = std::string(m.value);
  return members;
}

void AppendNewline(std::string& out, int depth) {
  out += '\n';
  for (int d = 0; d < depth; ++d) out += kIndent;
}

// Appends a valid JSON value's text re-laid out as Go's compacting and indenting encoder does:
// blanks outside strings dropped, one member or element per line, empty objects and arrays
// kept as {} and [], "<", ">", "&", U+2028 and U+2029 in strings escaped; every token's own
// text (numbers, escapes) unchanged.
void AppendIndented(std::string& out, std::string_view raw, int depth) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool need_indent = false;
  auto open_pending = [&] {
    if (!need_indent) return;
    need_indent = false;
    AppendNewline(out, ++depth);
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (utils::IsJsonSpace(c)) continue;
    switch (c) {
      case '{':
      case '[':
        open_pending();
        need_indent = true;  // delayed, so that an empty one stays {} or []
        out += c;
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          AppendNewline(out, --depth);
        }
        out += c;
        break;
      case ',':
        out += c;
        AppendNewline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        open_pending();
        std::size_t end = utils::SkipJsonString(raw, i);
        for (std::size_t k = i; k < end; ++k) {
          auto b = static_cast<unsigned char>(raw[k]);
          if (b == '\\' && k + 1 < end) {
            out += raw.substr(k, 2);
            ++k;
          } else if (b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else if (b == 0xE2 && k + 2 < end && raw[k + 1] == '\x80' &&
                     (raw[k + 2] == '\xA8' || raw[k + 2] == '\xA9')) {
            out += raw[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            k += 2;
          } else {
            out += static_cast<char>(b);
          }
        }
        i = end - 1;
        break;
      }
      default:
        open_pending();
        out += c;
    }
  }
}

// The object of `members` as Go's indented encoder writes a map: sorted names, four blanks per
// level, and a final line feed.
std::string EncodeIndented(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, raw] : members) {
    if (!first) out += ',';
    first = false;
    AppendNewline(out, 1);
    gojson::AppendQuoted(out, name, /*escape_html=*/true);
    out += ": ";
    AppendIndented(out, raw, 1);
  }
  if (!members.empty()) out += '\n';
  out += "}\n";
  return out;
}

}  // namespace

Status ValidateConfigData(std::string_view data) {
  auto tree = gojson::Parse(data);
  if (!tree) return Error::New("this is not JSON format");
  if (tree->is_null() || (tree->is_object() && tree->empty())) {
    return Error::New("config is empty");
  }
  if (!tree->is_object()) return Error::New("wrong structure of data");
  return {};
}

bool IsPortFree(int port) {
  if (port < 0 || port > kMaxPort) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the services' own listeners do: a port held only by closed connections is usable.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

Result<int> GetFreePort(int port) {
  if (IsPortFree(port)) return port;
  const int end = std::min(port + kWindowEnd, kMaxPort);
  for (int q = port + kWindowStart; q < end; ++q) {
    if (IsPortFree(q)) return q;
  }
  return Fail(Errorf("no free port found in range: {} - {}", port, end));
}

Status UpdatePort(const std::string& file, int port) {
  // Opened for writing too, so that a file the installer may not change is refused here.
  auto text = utils::ReadFileText(file, O_RDWR);
  if (!text) return Errorf("update config file, reading config file, error: {}", text.error());
  auto members = DecodeRawObject(*text);
  if (!members) {
    return Errorf("update config file, decoding config file, error: {}", members.error());
  }
  auto member = members->find("Port");
  if (member == members->end()) member = members->find("port");
  if (member == members->end()) {
    return Errorf("update config file, {} value did not found in the config file", "port");
  }
  member->second = std::to_string(port);
  if (tarvo::Status e = utils::ReplaceFile(file, EncodeIndented(*members), 0666); !e.ok()) {
    return WrapErrorf(e, "update config file, encoding config file, error: {}", e);
  }
  return {};
}

Reply InstallerService::Config(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& name = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  if (tarvo::Status e = utils::CheckServiceNames(name, version); !e.ok()) return Fail(e);

  // Only the folder is needed: no repository is reached.
  buildinst::Handle handle(platform_->settings, name, version, false, "");
  std::string work_dir;
  if (auto dir = handle.GetWorkingDir()) {
    work_dir = *dir;
  } else {
    log::Errorf("{}", dir.error());
  }
  auto control = NewControl(name, "desc", work_dir, "binaryPath", version);
  if (!control) {
    log::Errorf("{} {} unable to get installer instance: {}", name, version, control.error());
    return Fail(control.error());
  }
  auto status = (*control)->Status(ctx);
  const auto state = status ? *status : installer::ServiceStatus::kUnknown;

  const installer::ServiceInfo& info = (*control)->Info();
  auto text = utils::ReadFileText(info.FullConfigFileName(), O_RDONLY);
  if (!text) {
    log::Infof("unable to read config");
    log::Errorf("{}", text.error());
    return Fail(text.error());
  }

  auto entry = std::make_shared<models::Integration>();
  entry->Name = name;
  entry->Filename = info.FullPathFileServiceName();
  entry->Port = info.GetPort();
  entry->Status = installer::StatusText(state);
  entry->Version = version;
  entry->WorkingDir = work_dir;
  entry->Config = *text;
  models::Integrations list{std::vector<std::shared_ptr<models::Integration>>{entry}};
  return OkResponse("", models::NewInstallerData(list, *text));
}

Reply InstallerService::SaveConfig(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& name = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  if (tarvo::Status e = utils::CheckServiceNames(name, version); !e.ok()) return Fail(e);
  if (tarvo::Status e = ValidateConfigData(req.Config); !e.ok()) return Fail(e);
  auto guard = locks_.Acquire(ctx, name);
  if (!guard) return Fail(guard.error());

  auto path = NewHandle(name, version)->GetConfigPath();
  if (!path) {
    log::Infof("unable to get config path");
    log::Errorf("{}", path.error());
    return Fail(path.error());
  }
  if (tarvo::Status e = utils::ReplaceFile(*path, req.Config, 0666); !e.ok()) {
    log::Infof("unable to write to config");
    log::Errorf("{}", e);
    return Fail(e);
  }
  if (name == config::kInstallerServiceName) c_->ConfigFileUpdated->TrySend(Signal{});
  SendData();

  models::InstallerData data;
  data.Config = req.Config;
  return OkResponse("config was changed", std::move(data));
}

Result<int> InstallerService::GetServicePort(const std::string& name, const std::string& version) {
  if (tarvo::Status e = utils::CheckServiceNames(name, version); !e.ok()) return Fail(e);
  if (name == config::kInstallerServiceName) return kInstallerPort;
  auto path = NewHandle(name, version)->GetConfigPath();
  if (!path) {
    Error e = Errorf("check MS port, getting config path, error: {}", path.error());
    log::Errorf("{}", e);
    return Fail(e);
  }
  auto port = installer::GetPortFromConfigFile(*path);
  if (!port) {
    log::Errorf("{}", port.error());
    return Fail(port.error());
  }
  return static_cast<int>(*port);
}

void InstallerService::checkMsPort(const std::string& name, const std::string& version) {
  if (name == config::kInstallerServiceName) return;
  if (tarvo::Status e = utils::CheckServiceNames(name, version); !e.ok()) {
    log::Errorf("check MS port, {}", e);
    return;
  }
  const int port = GetServicePort(name, version).value_or(0);  // a failure is logged
  auto free_port = GetFreePort(port);
  if (!free_port) {
    log::Errorf("{}", free_port.error());
    return;
  }
  if (*free_port == port) {
    log::Debugf("check MS port, port from the config file is free, microservice will use port: {}",
                port);
    return;
  }
  auto path = NewHandle(name, version)->GetConfigPath();
  tarvo::Status err = path ? UpdatePort(*path, *free_port) : path.error();
  if (!err.ok()) {
    log::Errorf("check MS port, updating config file, error: {}", err);
    return;
  }
  log::Debugf("check MS port, port from the config file is busy, microservice will use port: {}",
              *free_port);
}

}  // namespace tarvo::services
