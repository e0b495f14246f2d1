// The progress of the long operations under way, per service (read-only; answered on the
// connection's strand, since it only copies a small table).
#include <fmt/format.h>

#include <ctime>

#include "controllers/installer_controller.h"
#include "lib/core/log/log.h"
#include "lib/core/progress/progress.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::controllers {
namespace {

// "2006-01-02T15:04:05Z".
std::string UtcSeconds(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

gojson::Json ProgressRecord(const std::vector<progress::Entry>& entries) {
  gojson::Json list = gojson::Json::array();
  for (const progress::Entry& e : entries) {
    gojson::Json item = gojson::Json::object();
    item["service"] = e.service;
    item["step"] = e.step;
    item["bytesReceived"] = e.bytes_received;
    item["bytesTotal"] = e.bytes_total;
    item["startedAt"] = UtcSeconds(e.started_at);
    list.push_back(std::move(item));
  }
  return list;
}

void InstallerController::GetProgress(ResponseWriter& w, const Request&) {
  log::Debug("GetProgress request");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (Status st = w.Write(gojson::Marshal(ProgressRecord(progress::Snapshot()))); !st) {
    log::Errorf("{}", st.error());
  }
}

}  // namespace tarvo::controllers
