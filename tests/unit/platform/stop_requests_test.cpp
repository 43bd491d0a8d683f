#include "platform/stop_requests.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// Counts the callbacks and lets the test wait for them.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool wait_for(int expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return count >= expected; });
  }
};

// Each stop signal reaches the callback on the watch's thread; once the watch ends, the signal's
// earlier disposition is back.
TEST(StopRequests, TermIntAndHupRunTheCallbackAndTheOldActionsComeBack) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before[3];
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &ignore, &before[i]);

  Calls calls;
  const auto caller = std::this_thread::get_id();
  bool on_other_thread = true;
  {
    auto watch = watch_stop_requests([&] {
      if (std::this_thread::get_id() == caller) on_other_thread = false;
      calls.add();
    });
    ASSERT_TRUE(watch) << watch.error();
    for (int i = 0; i < 3; ++i) {
      ::kill(::getpid(), signals[i]);
      EXPECT_TRUE(calls.wait_for(i + 1)) << signals[i];
    }
  }
  EXPECT_TRUE(on_other_thread);
  for (int i = 0; i < 3; ++i) {
    struct sigaction now {};
    ::sigaction(signals[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << signals[i];
    ::sigaction(signals[i], &before[i], nullptr);
  }
}

}  // namespace
}  // namespace kv::platform
