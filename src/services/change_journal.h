// The on-disk record of a version change in progress. Each step is written before it runs
// (the file is replaced atomically), so that after a crash the next start knows the furthest
// step that may have begun and can finish the change or undo it (see RepairInterruptedChanges).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/core/errors/error.h"
#include "lib/core/progress/progress.h"

namespace tarvo::services {

// The steps of a version change in the order in which they run.
enum class ChangeStep : int {
  kDownload = 0,  // the new version is being downloaded and unpacked
  kStop,          // the current version is being stopped
  kCarryOver,     // its configuration file is being copied and its logs moved to the new one
  kUninstall,     // its launch-daemon entry is being removed
  kInstallNew,    // the new version's launch-daemon entry is being written and loaded
  kStartNew,      // the new version is being started
  kDeleteOld,     // the new version runs; the current version's folder is being deleted
};

std::string StepName(ChangeStep step);

struct ChangeRecord {
  std::string name;
  std::string from;         // the version being replaced
  std::string to;           // the new version
  bool downloaded = false;  // the new version's folder was made by this change
  ChangeStep step = ChangeStep::kDownload;
  bool undoing = false;  // the change failed and its undo run began
};

// The records below lie in the folder tree below `root` (the RootDir setting).

// "<base>/.changes": one "<name>.json" per change in progress.
std::string ChangesDir(const std::string& root);

// Writes `record` as the service's change record, replacing any earlier one atomically.
Status WriteChangeRecord(const std::string& root, const ChangeRecord& record);
// Deletes the service's change record; a missing one is no error.
void RemoveChangeRecord(const std::string& root, const std::string& name);
// Every change record on disk, each parsed or with the error that made it unreadable (the
// file name is given in the error).
struct StoredChange {
  std::string file;
  Result<ChangeRecord> record;
};
std::vector<StoredChange> ReadChangeRecords(const std::string& root);

// The record of one change, kept by the operation that makes it. A failure to write the
// record is logged; the change itself goes on (it is then only as safe as without a record).
// Each step also becomes the change's progress entry (progress.h), which ends with the record.
class ChangeJournal {
 public:
  ChangeJournal(std::string root, std::string name, std::string from, std::string to,
                bool downloaded);
  ~ChangeJournal() { Finish(); }
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // Records that `step` is about to run.
  void Mark(ChangeStep step);
  // Records that the change failed and is being undone.
  void MarkUndoing();
  // The change ended (done or undone): the record goes.
  void Finish();

 private:
  void Write();
  std::string root_;
  ChangeRecord record_;
  bool finished_ = false;
  std::unique_ptr<progress::Scope> progress_;
};

// Marks `step` on `journal` when there is one.
inline void MarkStep(ChangeJournal* journal, ChangeStep step) {
  if (journal != nullptr) journal->Mark(step);
}

}  // namespace tarvo::services
