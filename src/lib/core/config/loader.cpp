#include "lib/core/config/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "lib/core/config/formats.h"
#include "lib/core/errors/codes.h"
#include "lib/core/utils/replace_file.h"

namespace tarvo::config {
namespace {

// Reads the file and decodes it onto `cfg` by its extension.
Error ReadInto(const std::string& path, Configurable& cfg) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("open " + path, errno);
  std::stringstream buf;
  buf << in.rdbuf();
  auto tree = ParseByExtension(path, buf.str());
  if (!tree) return Errorf("{}: {}", kParsingErrorText, tree.error().text());
  if (Error e = cfg.FromJson(*tree); !e.ok()) return Errorf("{}: {}", kParsingErrorText, e.text());
  return {};
}

}  // namespace

Result<std::string> LoadSaver::MarshalConfig(const Configurable& cfg) const {
  if (file_type != "json" && file_type != "toml" && file_type != "yaml") {
    return Fail(errors::kConfigurationError.Newf("unsupported configuration file type {}", file_type));
  }
  auto tree = cfg.ToJson();
  if (!tree) return Fail(tree.error());
  if (file_type == "json") return gojson::MarshalIndent(*tree, "  ");
  if (file_type == "toml") return WriteToml(*tree);
  return WriteYaml(*tree);
}

Error LoadSaver::UpdateFile(const Configurable& cfg) const {
  auto data = MarshalConfig(cfg);
  if (!data) {
    if (data.error().code()) return data.error();  // already a configuration error
    return errors::kConfigurationError.Wrapf(data.error(),
                                            "failed while marshal values to the {} config file",
                                            file_type);
  }
  bool open_failed = false;
  if (Error e = utils::ReplaceFile(full_path, *data, 0644, &open_failed); !e.ok()) {
    if (open_failed) {
      return errors::kConfigurationError.Wrapf(e, "failed opening config file by path: {}",
                                              full_path);
    }
    return errors::kConfigurationError.Wrap(e, "while writing configuration parameters to the file");
  }
  return {};
}

Error LoadSaver::Save(const Configurable& cfg) const {
  if (use_env_only) return {};
  return UpdateFile(cfg);
}

Error LoadSaver::Load(Configurable& cfg) const {
  if (use_env_only || use_cache) return {};
  struct stat st {};
  if (::stat(full_path.c_str(), &st) != 0 || st.st_size == 0) {
    if (Error e = UpdateFile(cfg); !e.ok()) {
      return errors::kConfigurationError.Wrap(e, "failed while saving configurations to the file");
    }
  }
  Error e = ReadInto(full_path, cfg);
  if (e.ok()) return {};
  if (e.text().find(kParsingErrorText) != std::string::npos) return e;
  // Not a decoding problem (the file could not be opened, say): rewrite it from the record.
  if (Error w = UpdateFile(cfg); !w.ok()) {
    return errors::kConfigurationError.Wrap(w, "failed while saving configurations to the file");
  }
  return {};
}

LoadSaver& DefaultLoadSaver() {
  static LoadSaver ls;
  return ls;
}

std::pair<std::shared_ptr<Configurable>, Error> LoadConfig(std::shared_ptr<Configurable> cfg) {
  if (Error e = DefaultLoadSaver().Load(*cfg); !e.ok()) return {cfg->GetDefaults(), e};
  return {cfg, {}};
}

Error Load(Configurable& cfg) { return DefaultLoadSaver().Load(cfg); }
Error Save(const Configurable& cfg) { return DefaultLoadSaver().Save(cfg); }

}  // namespace tarvo::config
