#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace kv {
namespace {

TEST(ThreadPool, ResultsExceptionsAndQueuedJobsAtShutdown) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(2);
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
    auto failed = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done, 50);  // the destructor let the queue drain
}

TEST(ThreadPool, MayBeDestroyedByItsOwnJob) {
  // The job holds the last reference to the pool, as a command holds the context that owns it.
  auto pool = std::make_shared<ThreadPool>(1);
  std::promise<void> ran;
  auto finished = ran.get_future();
  pool->submit([keep = pool, &ran]() mutable {
    keep.reset();
    ran.set_value();
  });
  pool.reset();
  finished.get();
}

}  // namespace
}  // namespace kv
