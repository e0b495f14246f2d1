// Configuration files in every format the loader reads (the first byte picks the extension:
// .json, .yaml, .yml, .toml, .edn, .env), decoded onto the installer's defaults as its loader
// does. Besides crashes it checks that a configuration that loads is stable after one save and
// load in its own format (JSON for formats without a writer): saving and loading it again
// changes nothing. (The first cycle may: an empty value that is left out comes back as its
// default, as with Go's omitempty.)
#include "config/installer_config.h"
#include "fuzz_support.h"
#include "lib/core/config/formats.h"
#include "lib/core/config/loader.h"

namespace {

struct Format {
  const char* extension;
  const char* writer;  // LoadSaver's file type
};
constexpr Format kFormats[] = {{".json", "json"}, {".yaml", "yaml"}, {".yml", "yaml"},
                               {".toml", "toml"}, {".edn", "json"},  {".env", "json"}};

// The installer's defaults with the file's tree decoded onto them, or null when it does not
// decode.
std::shared_ptr<tarvo::coreconfig::Config> Load(std::string_view extension, std::string_view text) {
  auto tree =
      tarvo::coreconfig::ParseByExtension(std::string("config") + std::string(extension), text);
  if (!tree) return nullptr;
  auto cfg = tarvo::config::InstallerConfig::GetDefaults(tarvo::build::Settings{})->Core();
  if (!cfg->FromJson(*tree).ok()) return nullptr;
  return cfg;
}

std::string Save(const tarvo::coreconfig::Config& cfg, const char* writer) {
  tarvo::coreconfig::LoadSaver saver;
  saver.file_type = writer;
  auto text = saver.MarshalConfig(cfg);
  FUZZ_CHECK(text.has_value(), text.error().text());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Format& format = kFormats[data[0] % std::size(kFormats)];
  const std::string_view content = tarvo::fuzz::Text(data + 1, size - 1);
  auto loaded = Load(format.extension, content);
  if (!loaded) return 0;

  const std::string extension = std::string(".") + format.writer;
  const std::string first = Save(*loaded, format.writer);
  auto reloaded = Load(extension, first);
  FUZZ_CHECK(reloaded != nullptr, first);
  const std::string second = Save(*reloaded, format.writer);
  auto again = Load(extension, second);
  FUZZ_CHECK(again != nullptr, second);
  const std::string third = Save(*again, format.writer);
  FUZZ_CHECK(third == second, second + "\n----\n" + third);
  return 0;
}
