// The main thread of a Windows program: the thread that runs the Win32 message loop. Tasks from
// other threads are queued and a message to a hidden message-only window wakes the loop, which
// runs them in order (also inside the modal loop of an open tray menu). run_loop is that loop
// for a program that has no other.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "host/desktop.h"
#include "platform/windows/win32.h"

namespace kv::host::windows {

class Win32MainThread final : public MainThread {
 public:
  // Made on the thread that will run the message loop; that thread becomes the main thread.
  static Result<std::unique_ptr<Win32MainThread>> create();
  Win32MainThread(const Win32MainThread&) = delete;
  Win32MainThread& operator=(const Win32MainThread&) = delete;
  // On the main thread: drops the tasks still queued (their waiters get an error).
  ~Win32MainThread() override;

  // Later tasks fail or are dropped; the queued ones still run. Any thread.
  void stop();

  // Runs the message loop on the main thread until quit_loop: `on_started` first, then the
  // thread's messages and the queued tasks. When the loop has ended the main thread stops and
  // runs what is still queued, so no caller waits for a loop that is gone. Gives the code of
  // the first quit_loop.
  int run_loop(std::function<void()> on_started);
  // Ends the loop with the code; any thread, also before the loop runs (it then ends right
  // after `on_started`). The first code counts.
  void quit_loop(int code);

  bool is_main_thread() const override;
  Status run_and_wait(std::function<Status()> task) override;
  bool post(std::function<void()> task) override;

 private:
  Win32MainThread() = default;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_queued();

  DWORD owner_thread_ = 0;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::optional<int> exit_code_;
};

}  // namespace kv::host::windows
