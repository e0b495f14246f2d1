/*
 * Decides whether a catalogue entry is a zip build for this system in the wanted environment.
 */
#include "core/buildsrc/build_info.h"

#include "lib/core/build/build.h"

namespace tarvo::buildsrc {

bool BuildInfo::SatisfyConditions(bool production) const {
  return Production == production && Section == "builds" && Os == build::kOperationSystem &&
         Arch == "amd64" && Filename.find("zip") != std::string::npos;
}

}  // namespace tarvo::buildsrc
