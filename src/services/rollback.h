// The undo list of one multi-step operation: compensations appended as steps succeed, run
// last-first when the operation fails.
#pragma once

#include <functional>
#include <vector>

namespace tarvo::services {

class Rollback {
 public:
  using Step = std::function<void()>;

  // Appends one step; it logs what it undoes and its own failure.
  void AddFunc(Step step) { list_.push_back(std::move(step)); }
  // Appends every step of `other`, in its order.
  void AddRollback(const Rollback& other) {
    list_.insert(list_.end(), other.list_.begin(), other.list_.end());
  }
  // Runs every step from the last appended to the first; the steps stay in the list.
  void DoRollback() const {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) (*it)();
  }
  std::size_t size() const { return list_.size(); }

 private:
  std::vector<Step> list_;
};

}  // namespace tarvo::services
