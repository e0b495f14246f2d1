/*
 * Builds the whole banner in one string, then writes and flushes it in one go, so buffered output
 * does not linger in `out`. The three settings are only tested for emptiness; their contents are
 * never printed.
 */
#include "lib/microservice/server/version.h"

#include <fmt/format.h>

#include "lib/core/build/settings.h"

namespace tarvo::httpserver {

void PrintVersion(const log::AppInfo& app, const build::Settings& s, std::FILE* out) {
  std::string text = app.VersionString() + "\n";
  text += s.C.empty() ? "keystore will not be decoded\n" : "keystore will be decoded\n";
  text += s.CertContent.empty() ? "certificate is not present\n" : "certificate is present\n";
  text += s.CertPrivateKey.empty() ? "private key is not present\n" : "private key is present\n";
  text += fmt::format("\n{}\n\n", "This is Tarvo microservice for the deploy Tarvo products.");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace tarvo::httpserver
