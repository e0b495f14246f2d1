// The pages of the API document's viewer, compiled into the program at build time (the CMake
// step that runs cmake/embed_files.cmake makes the definition from swagger-ui-dist's files and
// our own swagger-initializer.js), so that the viewer needs nothing from disk or network.
#pragma once

#include <span>
#include <string_view>

namespace tarvo::docs {

struct ViewerFile {
  std::string_view name;     // file name under "/documentation/", e.g. "swagger-ui.css"
  std::string_view content;  // the file's bytes
};

// Every embedded file, in a fixed order.
std::span<const ViewerFile> ViewerFiles();

}  // namespace tarvo::docs
