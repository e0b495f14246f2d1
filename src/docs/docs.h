// The API document of the local HTTP API (OpenAPI 2.0) and the registry it is read from.
//
// The document is a fixed template with a few placeholders, filled from `SwaggerInfo` on every
// read. At start it registers itself under `kSwaggerDocName`; the viewer (viewer.h) serves
// whatever is registered there as "doc.json".
//
// The document describes an earlier state of the API (it lists "/api/v1/config/get" under GET
// and leaves out the newer routes); the router, not this document, is what the daemon serves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::docs {

// The variable part of the document.
struct DocInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};

// Version "1.0", no host, base path or schemes, title "Tarvo services installer API".
extern const DocInfo SwaggerInfo;

// The name the document is registered under.
inline constexpr std::string_view kSwaggerDocName = "swagger";

// The document template, with the placeholders "{{.Description}}", "{{.Title}}",
// "{{.Version}}", "{{.Host}}", "{{.BasePath}}" and "{{marshal .Schemes}}".
std::string_view DocTemplate();

// Fills `tmpl` from `info`: line breaks of the description become the two characters "\n",
// the schemes are written as a JSON list, the other values as they are. A template that
// cannot be filled (a placeholder that is not closed or not known) is returned unfilled.
std::string RenderDoc(std::string_view tmpl, DocInfo info);

// The rendered document: `RenderDoc(DocTemplate(), SwaggerInfo)`.
std::string ReadDoc();

// The documentation registry: document name -> reader of its current text. Safe to use from
// several threads.
using DocReader = std::function<std::string()>;
// Registers `reader` under `name`; false (and nothing changed) when the name is taken or the
// reader is empty.
bool Register(std::string name, DocReader reader);
// The text of the document registered under `name`, or none.
std::optional<std::string> ReadRegistered(std::string_view name);

}  // namespace tarvo::docs
