// The version order of the service manager: a version text read as dot-separated decimal
// parts (a leading "v" dropped, at least three parts, non-numbers 0) weighted by powers of
// 1000 from the last part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/buildsrc/build_info.h"
#include "models/installer_response.h"

namespace tarvo::services {

// v1.2.3 -> 1002003, 1.2 -> 1002000, 1.2.3.4 -> 1002003004, "" -> 0.
std::int64_t VerStringToInt(const std::string& version);

void SortBuildListByVersion(std::vector<buildsrc::BuildInfo>& list);
void SortStringListByVersion(std::vector<std::string>& list);
void SortIntegrationsByName(std::vector<std::shared_ptr<models::Integration>>& list);

// Sorts `list` in byte order and returns it without repeated texts.
std::vector<std::string> RemoveDuplicates(std::vector<std::string>& list);

}  // namespace tarvo::services
