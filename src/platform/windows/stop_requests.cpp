#include "platform/stop_requests.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system_error.h"
#include "platform/windows/win32.h"

namespace kv::platform {
namespace {

constexpr wchar_t kSessionEndWindowClass[] = L"KarvessaVpnSessionEnd";
// How long a session-end notification is held for the exit path; the system waits about 5 s for
// a console handler and shows its "this app is preventing shutdown" screen for a window.
constexpr DWORD kExitPathWaitMs = 10000;

// The callback and the event set once the watch ends (the exit path has run). Kept for the
// process: a handler may still run while the program's statics go away.
struct Shared {
  std::mutex mutex;
  std::function<void()> callback;
  HANDLE finished = nullptr;  // manual-reset; set when the watch ends
};

Shared& shared() {
  static auto* state = new Shared();
  return *state;
}

// Asks for the exit and holds the notification until the exit path has run.
void request_and_wait() {
  Shared& state = shared();
  HANDLE finished = nullptr;
  {
    std::lock_guard lock(state.mutex);
    if (!state.callback) return;
    state.callback();
    finished = state.finished;
  }
  if (finished != nullptr) ::WaitForSingleObject(finished, kExitPathWaitMs);
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request_and_wait();
      return TRUE;
    default:
      return FALSE;
  }
}

// A hidden top-level window receives WM_QUERYENDSESSION and WM_ENDSESSION (a message-only window
// does not). The session may end: yes; it ends: run the exit path before answering, since the
// process is ended once the answer is given.
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) request_and_wait();
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

void run_session_window() {
  WNDCLASSEXW definition{};
  definition.cbSize = sizeof definition;
  definition.lpfnWndProc = session_window_procedure;
  definition.hInstance = ::GetModuleHandleW(nullptr);
  definition.lpszClassName = kSessionEndWindowClass;
  if (::RegisterClassExW(&definition) == 0) return;
  const HWND window = ::CreateWindowExW(0, kSessionEndWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                                        nullptr, nullptr, definition.hInstance, nullptr);
  if (window == nullptr) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

class SessionWatch final : public StopRequestWatch {
 public:
  SessionWatch() = default;
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  ~SessionWatch() override {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    Shared& state = shared();
    // Let a held notification go on: the exit path has run.
    ::SetEvent(state.finished);
    std::lock_guard lock(state.mutex);
    state.callback = nullptr;
  }
};

}  // namespace

Result<std::unique_ptr<StopRequestWatch>> watch_stop_requests(std::function<void()> on_request) {
  Shared& state = shared();
  {
    std::lock_guard lock(state.mutex);
    if (state.finished == nullptr) {
      state.finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (state.finished == nullptr) return fail(last_system_error_text());
      try {
        std::thread(run_session_window).detach();
      } catch (const std::system_error&) {
        return fail("failed to spawn thread");
      }
    }
    ::ResetEvent(state.finished);
    state.callback = std::move(on_request);
  }
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    const std::string text = last_system_error_text();
    std::lock_guard lock(state.mutex);
    state.callback = nullptr;
    return fail(text);
  }
  return std::unique_ptr<StopRequestWatch>(std::make_unique<SessionWatch>());
}

}  // namespace kv::platform
