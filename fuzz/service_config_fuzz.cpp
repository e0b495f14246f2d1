// A managed service's config.json as the service manager reads and rewrites it: the check of
// a configuration sent to the API, the port it is configured with, and the port update that
// re-lays the file out as Go's indented encoder. The input is the file; it is written to a
// temporary folder. Besides crashes it checks that a port read from the file is a TCP port,
// and that the rewritten file is JSON again, holds the new port under the name that held the
// old one, and every other member with its value unchanged.
#include <fstream>
#include <sstream>

#include "core/installer/service_info.h"
#include "fuzz_support.h"
#include "lib/core/utils/gojson.h"
#include "services/ports.h"

namespace {

constexpr int kPort = 18101;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(tarvo::fuzz::Text(data, size));
  auto tree = tarvo::gojson::Parse(text);
  const bool valid = tarvo::services::ValidateConfigData(text).ok();
  FUZZ_CHECK(valid == (tree && tree->is_object() && !tree->empty()), text);

  tarvo::fuzz::TempDir dir;
  const std::string file = dir.path() + "/config.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  if (auto port = tarvo::installer::GetPortFromConfigFile(file)) {
    FUZZ_CHECK(*port >= 1 && *port <= 65535, std::to_string(*port));
  }
  if (!tarvo::services::UpdatePort(file, kPort).ok()) return 0;
  FUZZ_CHECK(tree && tree->is_object(), text);

  const std::string rewritten = ReadFile(file);
  auto after = tarvo::gojson::Parse(rewritten);
  FUZZ_CHECK(after && after->is_object(), rewritten);
  const char* port_name = tree->contains("Port") ? "Port" : "port";
  FUZZ_CHECK(after->contains(port_name) && (*after)[port_name] == kPort, rewritten);
  FUZZ_CHECK(after->size() == tree->size(), rewritten);
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    if (it.key() == port_name) continue;
    FUZZ_CHECK(after->contains(it.key()) && (*after)[it.key()] == it.value(), rewritten);
  }
  return 0;
}
