// Running independent tasks of the service manager side by side.
#pragma once

#include <cstddef>
#include <functional>

namespace tarvo::services {

// Runs `task(i)` for every i in [0, n) on up to `max_threads` threads and returns when all
// have run. The calling thread takes its share too, so a thread that cannot be created only
// lowers the parallelism: no task is skipped.
void ForEachInParallel(std::size_t n, std::size_t max_threads,
                       const std::function<void(std::size_t)>& task);

}  // namespace tarvo::services
