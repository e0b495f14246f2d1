// The interactive viewer of the API document, served under "/documentation/".
//
// Its pages are compiled into the program (viewer_files.h); the document itself is read from
// the documentation registry (docs.h) on every request for "doc.json".
#pragma once

#include <string>
#include <string_view>

#include "docs/docs.h"
#include "lib/microservice/server/http.h"

namespace tarvo::docs {

// The path prefix the viewer answers for.
inline constexpr std::string_view kDocumentationPrefix = "/documentation/";

// A handler for every path that begins with `kDocumentationPrefix`:
//   "/documentation/" and "/documentation/index.html"  the viewer's start page;
//   "/documentation/doc.json"                          the document registered as `doc_name`
//                                                      (500 when none is registered);
//   "/documentation/<file>"                            the viewer's other files;
// any other path is answered 404, a method other than GET or HEAD 405.
httpserver::Handler ViewerHandler(std::string doc_name = std::string(kSwaggerDocName));

// The Content-Type the viewer sends for a file name, from its extension.
std::string_view ContentTypeOf(std::string_view file_name);

}  // namespace tarvo::docs
