// NumberString, the configuration value that may come as a number or as a string: the input
// is a JSON value as the configuration reader parses it (first byte even) or the text of a JSON
// string (first byte odd). Besides crashes it checks that every accessor gives a value, and that
// a finite value written as JSON and read again is the same value (texts as written: invalid
// UTF-8 becomes U+FFFD).
#include <cmath>

#include "fuzz_support.h"
#include "lib/core/contracts/number_string.h"
#include "lib/core/utils/gojson.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tarvo::fuzz::Text(data + 1, size - 1);
  tarvo::gojson::Json value;
  if (data[0] % 2 == 0) {
    auto parsed = tarvo::gojson::Parse(text);
    if (!parsed) return 0;
    value = std::move(*parsed);
  } else {
    value = std::string(text);
  }

  tarvo::NumberString n;
  if (!n.UnmarshalJSON(value).ok()) return 0;
  (void)n.String();
  (void)n.Int();
  (void)n.Float32();
  const double f = n.Float64();

  const tarvo::gojson::Json marshalled = n.MarshalJSON();
  if (!std::isfinite(f)) return 0;  // written as null, as Go's writer refuses it
  const std::string written = tarvo::gojson::Marshal(marshalled);
  auto reparsed = tarvo::gojson::Parse(written);
  FUZZ_CHECK(reparsed.has_value(), written);
  tarvo::NumberString again;
  FUZZ_CHECK(again.UnmarshalJSON(*reparsed).ok(), written);
  // Compared with what was written: invalid UTF-8 in a text is written as U+FFFD.
  FUZZ_CHECK(again.MarshalJSON() == *reparsed, written);
  FUZZ_CHECK(again.Int() == n.Int() && again.Float64() == f, written);
  return 0;
}
