// Runs independent jobs a few at a time: starting sing-box costs mostly the Go runtime's start,
// so checking many documents in parallel shortens the tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace kv::testing {

// Calls job(i) for every i below `count` on up to `at_most` threads; returns when all are done.
template <typename Job>
void run_jobs_at_once(std::size_t count, unsigned at_most, Job job) {
  std::atomic<std::size_t> next{0};
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, at_most);
  std::vector<std::jthread> workers;
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) job(i);
    });
  }
}

}  // namespace kv::testing
