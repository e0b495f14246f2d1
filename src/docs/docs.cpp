#include "docs/docs.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lib/core/utils/gojson.h"

namespace tarvo::docs {

const DocInfo SwaggerInfo{
    .Version = "1.0",
    .Host = "",
    .BasePath = "",
    .Schemes = {},
    .Title = "Tarvo services installer API",
    .Description = "This is a service installer.",
};

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(from, start)) != std::string_view::npos;
       start = at + from.size()) {
    out.append(s.substr(start, at - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

// The text of one placeholder's action ("marshal .Schemes", ".Title"), or none when the
// action is not one the template may use.
std::optional<std::string> Evaluate(std::string_view action, const DocInfo& info) {
  if (action == ".Version") return info.Version;
  if (action == ".Host") return info.Host;
  if (action == ".BasePath") return info.BasePath;
  if (action == ".Title") return info.Title;
  if (action == ".Description") return info.Description;
  if (action == "marshal .Schemes") {
    return gojson::Marshal(gojson::Json(info.Schemes));
  }
  return std::nullopt;
}

// The registry's table. Built on first use, so registering from another file's static
// initialiser is safe whatever the order of initialisation.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, DocReader, std::less<>> readers;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The document is registered as soon as the program starts, before the server can serve it.
[[maybe_unused]] const bool kRegisteredAtStart = Register(std::string(kSwaggerDocName), ReadDoc);

}  // namespace

std::string RenderDoc(std::string_view tmpl, DocInfo info) {
  info.Description = ReplaceAll(info.Description, "\n", "\\n");

  std::string out;
  out.reserve(tmpl.size() + 256);
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    std::size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    std::size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return std::string(tmpl);
    std::optional<std::string> value =
        Evaluate(Trim(tmpl.substr(open + 2, close - open - 2)), info);
    if (!value) return std::string(tmpl);
    out.append(tmpl.substr(pos, open - pos));
    out.append(*value);
    pos = close + 2;
  }
  return out;
}

std::string ReadDoc() { return RenderDoc(DocTemplate(), SwaggerInfo); }

bool Register(std::string name, DocReader reader) {
  if (!reader) return false;
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mu);
  return registry.readers.emplace(std::move(name), std::move(reader)).second;
}

std::optional<std::string> ReadRegistered(std::string_view name) {
  DocReader reader;
  {
    Registry& registry = TheRegistry();
    std::shared_lock lock(registry.mu);
    auto it = registry.readers.find(name);
    if (it == registry.readers.end()) return std::nullopt;
    reader = it->second;
  }
  return reader();  // outside the lock: a reader may itself use the registry
}

}  // namespace tarvo::docs
