/*
 * Keeps a small JSON file per service while its version is being changed, and reads such files
 * back later. ChangeJournal holds the record in memory and rewrites the whole file at each
 * transition, reporting the step to the progress scope as well; finishing deletes the file and
 * closes the scope. ReadChangeRecords turns the files found into parsed records or errors. Writing
 * and parsing share one table of step names, whose positions are the ChangeStep values.
 */
#include "services/change_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/installer/service_info.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/quote.h"
#include "lib/core/utils/replace_file.h"

namespace tarvo::services {
namespace {

// The order must match ChangeStep, since names are looked up by value and values recovered from
// positions: "uninstall" at index 3 is kUninstall. The texts are also stored on disk, so after a
// rename existing records would fail as unknown steps.
constexpr std::array<const char*, 7> kStepNames = {
    "download", "stop", "carry-over", "uninstall", "install-new", "start-new", "delete-old"};

std::string RecordPath(const std::string& root, const std::string& name) {
  return ChangesDir(root) + "/" + name + ".json";
}

Result<ChangeRecord> Parse(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("not a JSON object"));
  auto text_of = [&](const char* key) -> Result<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
      return Fail(Errorf("no text member {}", utils::Quote(key)));
    return it->get<std::string>();
  };
  // A flag that is absent or not a boolean reads as false, whereas a missing text member rejects
  // the record.
  auto flag_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  ChangeRecord r;
  auto name = text_of("name");
  auto from = text_of("from");
  auto to = text_of("to");
  auto step = text_of("step");
  // The first bad member in this order supplies the error.
  for (const auto* part : {&name, &from, &to, &step}) {
    if (!*part) return Fail(part->error());
  }
  auto found = std::find(kStepNames.begin(), kStepNames.end(), *step);
  if (found == kStepNames.end()) return Fail(Errorf("unknown step {}", utils::Quote(*step)));
  r.name = *name;
  r.from = *from;
  r.to = *to;
  r.step = static_cast<ChangeStep>(found - kStepNames.begin());
  r.downloaded = flag_of("downloaded");
  r.undoing = flag_of("undoing");
  return r;
}

}  // namespace

// at() throws std::out_of_range for a value outside the table, such as a new step without a name.
std::string StepName(ChangeStep step) { return kStepNames.at(static_cast<std::size_t>(step)); }

std::string ChangesDir(const std::string& root) { return installer::BaseDir(root) + "/.changes"; }

Status WriteChangeRecord(const std::string& root, const ChangeRecord& record) {
  std::error_code ec;
  std::filesystem::create_directories(ChangesDir(root), ec);
  if (ec) return ErrnoError("mkdir " + ChangesDir(root), ec.value());
  // The ordered variant writes the members in the order they are assigned here.
  nlohmann::ordered_json j;
  j["name"] = record.name;
  j["from"] = record.from;
  j["to"] = record.to;
  j["downloaded"] = record.downloaded;
  j["step"] = StepName(record.step);
  j["undoing"] = record.undoing;
  return utils::ReplaceFile(RecordPath(root, record.name), j.dump() + "\n", 0600);
}

void RemoveChangeRecord(const std::string& root, const std::string& name) {
  std::string path = RecordPath(root, name);
  // Other failures are only logged; the file then stays and is found again by ReadChangeRecords.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Errorf("removing the change record error: {}", ErrnoError("remove " + path, errno));
  }
}

std::vector<StoredChange> ReadChangeRecords(const std::string& root) {
  std::vector<StoredChange> out;
  std::error_code ec;
  // The error_code forms keep the iteration from throwing on file system errors. A directory that
  // cannot be opened skips the loop, and a failure midway ends it but keeps the entries gathered
  // so far.
  for (std::filesystem::directory_iterator it(ChangesDir(root), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string file = it->path().string();
    if (it->path().extension() != ".json") continue;
    auto text = utils::ReadFileText(file);
    if (!text) {
      out.push_back({file, Fail(text.error())});
      continue;
    }
    auto record = Parse(*text);
    if (!record) {
      // An unreadable record is returned with its error instead of being dropped, so the caller
      // learns that a change was left behind.
      out.push_back({file, Fail(Errorf("{}: {}", file, record.error()))});
      continue;
    }
    // The file name is the service's name: a record that names another service is not ours.
    if (it->path().stem().string() != record->name) {
      // For example, "a.json" holding the name "b" is reported as an error.
      out.push_back(
          {file, Fail(Errorf("{}: names another service {}", file, utils::Quote(record->name)))});
      continue;
    }
    out.push_back({file, std::move(record)});
  }
  // A missing directory just means that no change has been recorded yet.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::Errorf("reading change records error: {}",
                ErrnoError("open " + ChangesDir(root), ec.value()));
  }
  // Directory order is unspecified; sorting gives the caller a repeatable one.
  std::sort(out.begin(), out.end(),
            [](const StoredChange& a, const StoredChange& b) { return a.file < b.file; });
  return out;
}

ChangeJournal::ChangeJournal(std::string root, std::string name, std::string from, std::string to,
                             bool downloaded)
    : root_(std::move(root)) {
  record_.name = std::move(name);
  record_.from = std::move(from);
  record_.to = std::move(to);
  record_.downloaded = downloaded;
  // Uses record_.name because the parameter was moved from above. The step is still the default,
  // kDownload.
  progress_ = std::make_unique<progress::Scope>(record_.name, StepName(record_.step));
  Write();
}

void ChangeJournal::Mark(ChangeStep step) {
  record_.step = step;
  progress::SetStep(record_.name, StepName(step));
  Write();
}

void ChangeJournal::MarkUndoing() {
  // The step is left as it was, so the record still tells how far the change had come. "undo" goes
  // only to the progress entry and is not a step name that Parse accepts.
  record_.undoing = true;
  progress::SetStep(record_.name, "undo");
  Write();
}

void ChangeJournal::Finish() {
  // The destructor calls this again after an explicit Finish; without the flag it could delete the
  // record of a newer change to the same service.
  if (finished_) return;
  finished_ = true;
  RemoveChangeRecord(root_, record_.name);
  progress_.reset();
}

void ChangeJournal::Write() {
  // A late Mark must not bring back the file that Finish removed.
  if (finished_) return;
  if (tarvo::Status err = WriteChangeRecord(root_, record_); !err.ok()) {
    log::Errorf("writing the change record of {} error: {}", record_.name, err);
  }
}

}  // namespace tarvo::services
