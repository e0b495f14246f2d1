// The XML listings of the build repository: a mirror's listing (ParseBucketListing) and a page
// of the object store's ListObjectsV2 answer (ParseObjectPage), with the two time formats of
// the object store. Besides crashes it checks that what a listing yields, written again as a
// listing, reads back the same, and that a time read from a listing or a Last-Modified header,
// written again, reads back as the same instant.
#include <fmt/format.h>

#include <ctime>

#include "core/buildinst/catalogue.h"
#include "fuzz_support.h"
#include "lib/core/awss3/objects.h"
#include "lib/core/awss3/times.h"
#include "lib/core/utils/timefmt.h"

namespace {

using tarvo::awss3::Object;
using tarvo::awss3::ObjectPage;
using tarvo::buildsrc::BucketContent;

// Character data as an XML writer escapes it; control characters as references, so that
// the parser's line-end handling leaves them alone.
std::string Escape(std::string_view s) {
  std::string out;
  // The variable is unsigned so that the bytes of a multi-byte UTF-8 sequence (0x80 and above)
  // take the copying branch below; as negative signed values they would count as control
  // characters and come out as broken references.
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20) {
          // A carriage return becomes "&#13;" and a line feed "&#10;"; a bare carriage return
          // would be read back as a line feed and fail the comparison.
          out += fmt::format("&#{};", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Element(const char* name, std::string_view value) {
  // Only the value is escaped; the name goes into both tags as it is, so it must already be a
  // valid element name.
  return fmt::format("<{0}>{1}</{0}>", name, Escape(value));
}

std::string IsoText(std::chrono::system_clock::time_point t) {
  // The nanosecond form keeps fractions of a second, which the callers' comparison of instants
  // depends on.
  return tarvo::utils::Timestamp::FromSys(t).Rfc3339Nano();
}

std::string WritePage(const ObjectPage& page) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
  for (const Object& o : page.objects) {
    xml += "<Contents>" + Element("Key", o.key) +
           Element("LastModified", IsoText(o.last_modified)) + Element("ETag", o.etag) +
           Element("Size", std::to_string(o.size)) + Element("StorageClass", o.storage_class) +
           "</Contents>";
  }
  // An empty token means there is no further page: both elements are then left out, and the page
  // read back must have an empty token too.
  if (!page.next_continuation_token.empty()) {
    xml += "<IsTruncated>true</IsTruncated>" +
           Element("NextContinuationToken", page.next_continuation_token);
  }
  return xml + "</ListBucketResult>";
}

std::string WriteListing(const std::vector<BucketContent>& contents) {
  std::string xml = "<ListBucketResult>";
  for (const BucketContent& c : contents) {
    // The time and the size are strings here and go out as they were read, so unlike in WritePage
    // no conversion comes between the two readings.
    xml += "<Contents>" + Element("Key", c.Key) + Element("LastModified", c.LastModified) +
           Element("ETag", c.ETag) + Element("Size", c.Size) +
           Element("StorageClass", c.StorageClass) + "</Contents>";
  }
  return xml + "</ListBucketResult>";
}

// The header form: "Wed, 16 Dec 2026 12:02:27 GMT".
std::string HttpDateText(std::chrono::system_clock::time_point t) {
  // Fixed English names keep the text independent of the locale. The tables are indexed by tm_wday
  // (0 is Sunday) and tm_mon (0 is January), so their order matters.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // This form has whole seconds only, which loses nothing for a time that was itself read from
  // such a header.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // For the example above, tm_wday 3 gives "Wed", tm_mon 11 gives "Dec" and tm_year 126 gives
  // 2026.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void CheckPage(const std::string& xml) {
  auto page = tarvo::awss3::ParseObjectPage(xml);
  // Refused input ends the check; the round trip is demanded only of pages the parser accepted.
  if (!page) return;
  const std::string written = WritePage(*page);
  auto again = tarvo::awss3::ParseObjectPage(written);
  FUZZ_CHECK(again.has_value(), written + "\n" + again.error().text());
  // The counts are compared before the loop, which uses one index for both pages.
  FUZZ_CHECK(again->objects.size() == page->objects.size(), written);
  FUZZ_CHECK(again->next_continuation_token == page->next_continuation_token, written);
  for (std::size_t i = 0; i < page->objects.size(); ++i) {
    const Object& a = page->objects[i];
    const Object& b = again->objects[i];
    // Zero is a valid size, but a negative one must have been refused by the parser.
    FUZZ_CHECK(a.size >= 0, written);
    FUZZ_CHECK(a.key == b.key && a.etag == b.etag && a.size == b.size &&
                   a.storage_class == b.storage_class && a.last_modified == b.last_modified,
               written);
  }
}

void CheckListing(const std::string& xml) {
  auto listing = tarvo::buildinst::ParseBucketListing(xml);
  if (!listing) return;
  const std::string written = WriteListing(*listing);
  auto again = tarvo::buildinst::ParseBucketListing(written);
  // The equal counts checked here make the shared index in the loop below valid.
  FUZZ_CHECK(again.has_value() && again->size() == listing->size(), written);
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const BucketContent& a = (*listing)[i];
    const BucketContent& b = (*again)[i];
    FUZZ_CHECK(a.Key == b.Key && a.LastModified == b.LastModified && a.ETag == b.ETag &&
                   a.Size == b.Size && a.StorageClass == b.StorageClass,
               written);
  }
  // The keys go on to the catalogue.
  std::vector<std::string> keys;
  // Every key is passed on just as the parser gave it, even an empty one. The resulting builds are
  // dropped, since this step only looks for crashes.
  for (const auto& c : *listing) keys.push_back(c.Key);
  (void)tarvo::buildinst::GetBuilds("https://mirror.example", keys);
}

// Both parsers try the same text independently, and a text that neither accepts passes. What is
// compared is the instant, not the spelling, so the written text may differ from the input.
void CheckTimes(std::string_view text) {
  if (auto t = tarvo::awss3::ParseIsoTime(text)) {
    const std::string written = IsoText(*t);
    auto again = tarvo::awss3::ParseIsoTime(written);
    FUZZ_CHECK(again.has_value() && *again == *t, written);
  }
  if (auto t = tarvo::awss3::ParseHttpDate(text)) {
    const std::string written = HttpDateText(*t);
    auto again = tarvo::awss3::ParseHttpDate(written);
    FUZZ_CHECK(again.has_value() && *again == *t, written);
  }
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(tarvo::fuzz::Text(data, size));
  CheckPage(xml);
  CheckListing(xml);
  // Time texts are short: the header form shown above has 29 characters. Inputs of 64 bytes or
  // more therefore skip the time checks.
  if (size < 64) CheckTimes(xml);
  return 0;
}
