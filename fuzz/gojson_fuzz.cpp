// The Go-form JSON decoder that reads every local API request body and the JSON answers of
// the daemon's peers. Besides crashes it checks that
//  - a strict JSON document that nlohmann's parser accepts decodes to the same tree;
//  - what decodes and is written back decodes to the same tree, and is written the same again
//    from then on.
#include <cmath>

#include "fuzz_support.h"
#include "lib/core/utils/gojson.h"

namespace {

using tarvo::gojson::Json;

bool AllFinite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (!AllFinite(e)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarvo::fuzz::Text(data, size);
  auto decoded = tarvo::gojson::DecodeFirstValue(text);

  // The reference: a whole document of strict JSON (nesting well below Go's limit of 10000;
  // no byte-order mark, which nlohmann skips and Go refuses).
  if (size < 10000 && !text.starts_with("\xEF\xBB\xBF")) {
    Json reference;
    bool strict = true;
    try {
      reference = Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
      strict = false;
    }
    if (strict) {
      FUZZ_CHECK(decoded.has_value(), decoded.error().text());
      FUZZ_CHECK(*decoded == reference, tarvo::gojson::Marshal(*decoded));
    }
  }
  if (!decoded) return 0;

  const std::string written = tarvo::gojson::Marshal(*decoded);
  auto again = tarvo::gojson::DecodeFirstValue(written);
  FUZZ_CHECK(again.has_value(), written);
  // Infinite numbers are written as null, as Go's writer would refuse them.
  if (AllFinite(*decoded)) FUZZ_CHECK(*again == *decoded, written);
  // The text is stable from the second writing on: a float -0 is written "-0", which reads
  // back as the integer 0 (integers stay integers).
  const std::string rewritten = tarvo::gojson::Marshal(*again);
  auto third = tarvo::gojson::DecodeFirstValue(rewritten);
  FUZZ_CHECK(third.has_value() && tarvo::gojson::Marshal(*third) == rewritten, rewritten);
  // The indented form reads back to the same tree.
  auto indented = tarvo::gojson::DecodeFirstValue(tarvo::gojson::MarshalIndent(*decoded, "  "));
  FUZZ_CHECK(indented.has_value() && *indented == *again, written);
  return 0;
}
