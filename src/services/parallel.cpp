/*
 * Runs n numbered tasks on a limited number of threads, which take the next index from one shared
 * atomic counter so that no index runs twice.
 */
#include "services/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/core/log/log.h"

namespace tarvo::services {

void ForEachInParallel(std::size_t n, std::size_t max_threads,
                       const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next++; i < n; i = next++) task(i);
  };
  std::vector<std::jthread> workers;
  std::size_t extra = std::min(n, max_threads);
  // For 10 tasks and a limit of 4 this starts 3 workers; a limit of 0 leaves all tasks to the
  // caller.
  extra = extra > 0 ? extra - 1 : 0;  // the calling thread is one of them
  for (std::size_t w = 0; w < extra; ++w) {
    try {
      workers.emplace_back(drain);
    } catch (const std::system_error& e) {
      log::Warnf("running parallel tasks on fewer threads, no thread: {}", e.what());
      break;
    }
  }
  drain();
}  // the workers join here

}  // namespace tarvo::services
