// The progress of the long operations under way, per service (read-only; answered on the
// connection's strand, since it only copies a small table).
#include "controllers/installer_controller.h"
#include "lib/core/log/log.h"
#include "lib/core/progress/progress.h"
#include "lib/core/utils/gojson.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::controllers {

gojson::Json ProgressRecord(const std::vector<progress::Entry>& entries) {
  gojson::Json list = gojson::Json::array();
  for (const progress::Entry& e : entries) {
    gojson::Json item = gojson::Json::object();
    item["service"] = e.service;
    item["step"] = e.step;
    item["bytesReceived"] = e.bytes_received;
    item["bytesTotal"] = e.bytes_total;
    item["startedAt"] = utils::UtcRfc3339Seconds(e.started_at);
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
