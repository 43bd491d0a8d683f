// The main thread's own message loop: it ends with the first code it is given, also when that
// came before it ran, and once it has ended nobody is left waiting for it.
#include "host/windows/win32_main_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kv::host::windows {
namespace {

// Makes the main thread and runs its loop on a thread of the test's own.
template <class Prepare>
int run_loop_on_own_thread(Prepare prepare, std::function<void()> on_started) {
  std::promise<int> code;
  std::thread([&] {
    auto main = Win32MainThread::create();
    if (!main) {
      ADD_FAILURE() << main.error();
      code.set_value(-1);
      return;
    }
    prepare(**main);
    code.set_value((*main)->run_loop(on_started));
  }).join();
  return code.get_future().get();
}

TEST(Win32MainThreadLoop, AQuitBeforeTheLoopRunsEndsItRightAfterTheStartWithTheFirstCode) {
  bool started = false;
  const int code = run_loop_on_own_thread(
      [](Win32MainThread& main) {
        main.quit_loop(7);
        main.quit_loop(9);
      },
      [&] { started = true; });
  EXPECT_TRUE(started);
  EXPECT_EQ(code, 7);
}

TEST(Win32MainThreadLoop, TasksQueuedBeforeTheEndRunAndLaterOnesFailWithoutWaiting) {
  std::shared_ptr<Win32MainThread> kept;
  bool queued_ran = false;
  std::promise<void> ended;
  std::thread main_thread([&] {
    auto main = Win32MainThread::create();
    if (!main) {
      ADD_FAILURE() << main.error();
      ended.set_value();
      return;
    }
    kept = std::move(*main);
    const int code = kept->run_loop([&] {
      // Queued after the start, before the quit: it still runs.
      kept->post([&] { queued_ran = true; });
      kept->quit_loop(0);
    });
    EXPECT_EQ(code, 0);
    ended.set_value();
  });
  ended.get_future().wait();
  if (!kept) {
    main_thread.join();
    return;
  }
  EXPECT_TRUE(queued_ran);
  // The loop has ended: another thread's call fails at once instead of waiting for good.
  const Status late = kept->run_and_wait([]() -> Status { return {}; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the main thread has stopped");
  EXPECT_FALSE(kept->post([] {}));
  main_thread.join();
  kept.reset();
}

}  // namespace
}  // namespace kv::host::windows
