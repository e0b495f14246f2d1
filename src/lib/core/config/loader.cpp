/*
 * Keeps a configuration record in step with one file. Loading first writes the record out if the
 * file is missing or empty, then reads the file back onto the record; a file that can be read but
 * not decoded is reported and left as it is. Writing goes by `file_type` and reading by the
 * extension of `full_path`, so the two must agree for a saved file to load again. The free
 * functions share one process-wide `LoadSaver`.
 */
#include "lib/core/config/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "lib/core/config/formats.h"
#include "lib/core/errors/codes.h"
#include "lib/core/utils/replace_file.h"

namespace tarvo::coreconfig {
namespace {

// Reads the file and decodes it onto `cfg` by its extension; `undecodable` tells a file that
// was read but could not be decoded from one that could not be read.
Status ReadInto(const std::string& path, Configurable& cfg, bool& undecodable) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("open " + path, errno);
  std::stringstream buf;
  buf << in.rdbuf();
  auto tree = ParseByExtension(path, buf.str());
  // Set before either check and cleared only after both pass, so parse and decode failures are
  // both marked, while a failed open leaves the caller's false.
  undecodable = true;
  if (!tree) return Errorf("{}: {}", kParsingErrorText, tree.error().text());
  if (Status e = cfg.FromJson(*tree); !e.ok()) {
    return Errorf("{}: {}", kParsingErrorText, e.error().text());
  }
  undecodable = false;
  return {};
}

}  // namespace

// Fewer types than can be read: EDN and env files load but cannot be written. The comparison is
// case-sensitive.
Result<std::string> LoadSaver::MarshalConfig(const Configurable& cfg) const {
  if (file_type != "json" && file_type != "toml" && file_type != "yaml") {
    return Fail(
        errors::kConfigurationError.Newf("unsupported configuration file type {}", file_type));
  }
  auto tree = cfg.ToJson();
  if (!tree) return Fail(tree.error());
  if (file_type == "json") return gojson::MarshalIndent(*tree, "  ");
  if (file_type == "toml") return WriteToml(*tree);
  return WriteYaml(*tree);
}

Status LoadSaver::UpdateFile(const Configurable& cfg) const {
  // The whole text is produced before the file is touched, so a record that fails to encode leaves
  // the old file in place.
  auto data = MarshalConfig(cfg);
  if (!data) {
    if (data.error().code()) return data.error();  // already a configuration error
    return errors::kConfigurationError.Wrapf(
        data.error(), "failed while marshal values to the {} config file", file_type);
  }
  bool open_failed = false;
  if (Status e = utils::ReplaceFile(full_path, *data, 0644, &open_failed); !e.ok()) {
    if (open_failed) {
      return errors::kConfigurationError.Wrapf(e.error(), "failed opening config file by path: {}",
                                               full_path);
    }
    return errors::kConfigurationError.Wrap(e.error(),
                                            "while writing configuration parameters to the file");
  }
  return {};
}

Status LoadSaver::Save(const Configurable& cfg) const {
  if (use_env_only) return {};
  return UpdateFile(cfg);
}

Status LoadSaver::Load(Configurable& cfg) const {
  // With either flag the record stays as the caller filled it and still counts as loaded. `Save`
  // looks only at `use_env_only`, so it still writes under `use_cache`.
  if (use_env_only || use_cache) return {};
  struct stat st {};
  if (::stat(full_path.c_str(), &st) != 0 || st.st_size == 0) {
    if (Status e = UpdateFile(cfg); !e.ok()) {
      return errors::kConfigurationError.Wrap(e.error(),
                                              "failed while saving configurations to the file");
    }
  }
  bool undecodable = false;
  Status e = ReadInto(full_path, cfg, undecodable);
  if (e.ok()) return {};
  if (undecodable) return e;
  // Not a decoding problem (the file could not be opened, say): rewrite it from the record.
  if (Status w = UpdateFile(cfg); !w.ok()) {
    return errors::kConfigurationError.Wrap(w.error(),
                                            "failed while saving configurations to the file");
  }
  return {};
}

// Built on the first call and returned by reference: a change to its fields affects each later
// `LoadConfig`, `Load` and `Save`.
LoadSaver& DefaultLoadSaver() {
  static LoadSaver ls;
  return ls;
}

std::pair<std::shared_ptr<Configurable>, Error> LoadConfig(std::shared_ptr<Configurable> cfg) {
  // A failed load may have filled `cfg` in part, so a fresh set of defaults is returned beside the
  // error. For a `Config` these take the name and port from `cfg`, including a port already read
  // from the file. `cfg` must not be null.
  if (Status e = DefaultLoadSaver().Load(*cfg); !e.ok()) return {cfg->GetDefaults(), e.error()};
  return {std::move(cfg), Error()};
}

Status Load(Configurable& cfg) { return DefaultLoadSaver().Load(cfg); }
Status Save(const Configurable& cfg) { return DefaultLoadSaver().Save(cfg); }

}  // namespace tarvo::coreconfig
