#include "host/windows/win32_main_thread.h"

#include <future>
#include <memory>

#include "platform/system_error.h"

namespace kv::host::windows {
namespace {

constexpr UINT kRunQueued = WM_APP + 0x20;
constexpr const wchar_t* kClassName = L"KarvessaMainThreadTasks";

}  // namespace

Result<std::unique_ptr<Win32MainThread>> Win32MainThread::create() {
  static const ATOM window_class = [] {
    WNDCLASSEXW definition{};
    definition.cbSize = sizeof definition;
    definition.lpfnWndProc = &Win32MainThread::window_procedure;
    definition.hInstance = ::GetModuleHandleW(nullptr);
    definition.lpszClassName = kClassName;
    return ::RegisterClassExW(&definition);
  }();
  if (window_class == 0) return fail(platform::last_system_error_text());
  std::unique_ptr<Win32MainThread> main(new Win32MainThread());
  main->owner_thread_ = ::GetCurrentThreadId();
  main->window_ = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
  if (main->window_ == nullptr) return fail(platform::last_system_error_text());
  ::SetWindowLongPtrW(main->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(main.get()));
  return main;
}

Win32MainThread::~Win32MainThread() {
  stop();
  if (window_ != nullptr) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  // Destroying the tasks breaks the promises of waiting callers, who then get an error.
}

void Win32MainThread::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

int Win32MainThread::run_loop(std::function<void()> on_started) {
  (void)post(std::move(on_started));
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  stop();
  run_queued();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

void Win32MainThread::quit_loop(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    exit_code_ = code;
  }
  // A task, so that the tasks queued before it (the loop's start among them) still run.
  (void)post([] { ::PostQuitMessage(0); });
}

bool Win32MainThread::is_main_thread() const {
  return ::GetCurrentThreadId() == owner_thread_;
}

Status Win32MainThread::run_and_wait(std::function<Status()> task) {
  if (is_main_thread()) return task();
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  if (!post([task = std::move(task), done] { done->set_value(task()); })) {
    return fail("the main thread has stopped");
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail("the main thread has stopped");
  }
}

bool Win32MainThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(task));
  }
  return ::PostMessageW(window_, kRunQueued, 0, 0) != FALSE;
}

void Win32MainThread::run_queued() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

LRESULT CALLBACK Win32MainThread::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                   LPARAM lparam) {
  if (message == kRunQueued) {
    auto* self = reinterpret_cast<Win32MainThread*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) self->run_queued();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace kv::host::windows
