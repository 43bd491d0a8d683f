// The end of the user's session reaches the program through a hidden window of the watch.
#include "platform/stop_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/windows/win32.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool wait_until(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(StopRequests, TheSessionsEndRunsTheCallbackAndWaitsForTheExitPath) {
  std::atomic<int> calls{0};
  auto watch = watch_stop_requests([&] { ++calls; });
  ASSERT_TRUE(watch) << watch.error();

  HWND window = nullptr;
  ASSERT_TRUE(wait_until([&] {
    window = ::FindWindowW(L"KarvessaVpnSessionEnd", nullptr);
    return window != nullptr;
  }));
  // The session may end; a session that goes on after all asks for nothing.
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, FALSE, 0), 0);
  EXPECT_EQ(calls.load(), 0);

  // The session ends: the callback asks for the exit, and the answer waits for the exit path
  // (here: the end of the watch).
  DWORD_PTR answer = 1;
  std::thread sender(
      [&] { ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 60000, &answer); });
  EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
  watch->reset();
  sender.join();
  EXPECT_EQ(answer, 0u);
}

}  // namespace
}  // namespace kv::platform
