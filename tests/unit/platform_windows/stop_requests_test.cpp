// The end of the user's session reaches the program through a hidden window of the watch.
#include "platform/stop_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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

// The watch's window in this process: another process under the same Wine server (a second run
// of this test, say) may have one of its own, and a message to it would wait on that process.
HWND own_session_window() {
  HWND window = nullptr;
  while ((window = ::FindWindowExW(nullptr, window, L"KarvessaVpnSessionEnd", nullptr)) !=
         nullptr) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process == ::GetCurrentProcessId()) return window;
  }
  return nullptr;
}

// Sends the message and gives the answer; nothing when no answer came within the hang guard.
std::optional<DWORD_PTR> send(HWND window, UINT message, WPARAM wparam) {
  DWORD_PTR answer = 0;
  if (::SendMessageTimeoutW(window, message, wparam, 0, SMTO_BLOCK, 60000, &answer) == 0) {
    return std::nullopt;
  }
  return answer;
}

TEST(StopRequests, TheSessionsEndRunsTheCallbackAndWaitsForTheExitPath) {
  std::atomic<int> calls{0};
  auto watch = watch_stop_requests([&] { ++calls; });
  ASSERT_TRUE(watch) << watch.error();

  HWND window = nullptr;
  ASSERT_TRUE(wait_until([&] {
    window = own_session_window();
    return window != nullptr;
  }));
  // The session may end; a session that goes on after all asks for nothing.
  EXPECT_EQ(send(window, WM_QUERYENDSESSION, 0), DWORD_PTR{TRUE});
  EXPECT_EQ(send(window, WM_ENDSESSION, FALSE), DWORD_PTR{0});
  EXPECT_EQ(calls.load(), 0);

  // The session ends: the callback asks for the exit, and the answer waits for the exit path
  // (here: the end of the watch).
  std::optional<DWORD_PTR> answer;
  std::thread sender([&] { answer = send(window, WM_ENDSESSION, TRUE); });
  EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
  watch->reset();
  sender.join();
  EXPECT_EQ(answer, DWORD_PTR{0});
}

}  // namespace
}  // namespace kv::platform
