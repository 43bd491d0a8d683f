// A headless desktop for tests. FakeMainThread is a real thread that plays the user-interface
// thread (or the desktop is handed a system's main thread); the fake icon, items and windows
// carry every call over to it the way a real backend does, record what was asked of them (with
// the thread that carried it out) and can be told to fail an operation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/desktop.h"

namespace kv::host {

class FakeMainThread : public MainThread {
 public:
  FakeMainThread();
  FakeMainThread(const FakeMainThread&) = delete;
  FakeMainThread& operator=(const FakeMainThread&) = delete;
  // Runs the tasks already queued, then stops and joins the thread. Must not run on the thread
  // itself (a task must not drop the last owner).
  ~FakeMainThread() override;
  // What the destructor does, ahead of it: runs the queued tasks, then stops for good (later
  // tasks fail or are dropped). Idempotent; not on the thread itself.
  void stop();

  bool is_main_thread() const override;
  Status run_and_wait(std::function<Status()> task) override;
  bool post(std::function<void()> task) override;

  std::thread::id id() const { return id_; }

 private:
  struct Job {
    std::function<Status()> task;
    std::optional<std::promise<Status>> done;  // none for a posted task
  };

  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id id_;
};

// What every fake handle shares: the hop to the main thread, the record of calls and the
// operations told to fail.
class FakeHandle {
 public:
  struct Call {
    std::string operation;  // the method's name, e.g. "set_tooltip"
    std::thread::id thread;
  };

  explicit FakeHandle(std::shared_ptr<MainThread> main);
  FakeHandle(const FakeHandle&) = delete;
  FakeHandle& operator=(const FakeHandle&) = delete;

  // Every later call of `operation` fails with `text` (and changes nothing).
  void fail(std::string_view operation, std::string text);
  // Runs on the main thread at the start of every call, outside the fake's own lock.
  void set_on_call(std::function<void()> hook);

  std::vector<Call> calls() const;
  std::vector<std::string> operations() const;
  std::size_t call_count(std::string_view operation) const;

 protected:
  ~FakeHandle() = default;
  // Records the call on the main thread, then fails as told or runs `effect` under mutex_.
  Status perform(std::string_view operation, const std::function<void()>& effect);
  MainThread& main_thread() { return *main_; }

  mutable std::mutex mutex_;
  // Once set (under mutex_), every operation fails with this text: the object is gone.
  std::optional<std::string> gone_;

 private:
  std::shared_ptr<MainThread> main_;
  std::vector<Call> calls_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::function<void()> on_call_;
};

class FakeTrayIcon : public TrayIcon, public FakeHandle {
 public:
  using FakeHandle::FakeHandle;
  Status set_tooltip(std::string_view text) override;
  Status remove() override;

  std::vector<std::string> tooltips() const;
  // The last tooltip set, if any.
  std::optional<std::string> tooltip() const;
  bool removed() const;

 private:
  std::vector<std::string> tooltips_;
  bool removed_ = false;
};

class FakeMenuItem : public MenuItem, public FakeHandle {
 public:
  using FakeHandle::FakeHandle;
  Status set_enabled(bool enabled) override;

  // Nothing until set_enabled has succeeded once.
  std::optional<bool> enabled() const;

 private:
  std::optional<bool> enabled_;
};

class FakeWindow : public Window, public FakeHandle {
 public:
  struct Flags {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool operator==(const Flags&) const = default;
  };

  FakeWindow(std::shared_ptr<MainThread> main, Flags flags);

  Status show() override;
  Status hide() override;  // also drops the focus
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_focused() override;
  Result<std::string> title() override;
  Result<WindowSize> inner_size() override;
  Result<double> scale_factor() override;
  void on_event(WindowEventHandler handler) override;

  Flags flags() const;
  // Sets the flags directly, as the user would (minimising, closing); not recorded as a call.
  void set_flags(Flags flags);
  // Sets what the queries report (the scale factor is always 1); not recorded as calls.
  void set_title(std::string title);
  void set_inner_size(WindowSize size);

  // The user asks to close the window: the handlers see close_requested on the main thread.
  // Unless one of them prevents it, the window closes for good (hidden, a destroyed event, and
  // every later operation fails; the handlers are then let go). Gives true when it closed.
  bool request_close();
  bool closed() const;

  // Lets go of the event handlers and of what they hold, which is often this very window: a
  // handler holding its own window would otherwise keep it, and the main thread it refers to,
  // alive for good. Done when the window closes and when its desktop goes away.
  void drop_handlers();

 private:
  // Runs the handlers on the calling (main) thread, outside the lock.
  void dispatch(WindowEvent& event);

  Flags flags_;
  std::string title_;
  WindowSize inner_size_;
  bool closed_ = false;
  std::vector<WindowEventHandler> handlers_;
};

class FakeDesktop : public Desktop {
 public:
  // On the main thread given (one that a system's event loop serves), or with a FakeMainThread
  // of its own.
  explicit FakeDesktop(std::shared_ptr<MainThread> main = nullptr);
  // The windows are gone with the desktop: their handlers are let go.
  ~FakeDesktop() override;
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // Adds (or replaces) the window with this label.
  std::shared_ptr<FakeWindow> add_window(std::string label, FakeWindow::Flags flags = {});
  void remove_window(std::string_view label);
  std::shared_ptr<FakeTrayIcon> make_tray_icon();
  std::shared_ptr<FakeMenuItem> make_menu_item();

  std::shared_ptr<Window> window(std::string_view label) override;
  MainThread& main_thread() override { return *main_; }
  // The desktop's own FakeMainThread; null when it was given a main thread.
  std::shared_ptr<FakeMainThread> own_main_thread() { return own_main_; }
  // The same, for a desktop known to have one.
  FakeMainThread& fake_main_thread() { return *own_main_; }

 private:
  std::shared_ptr<FakeMainThread> own_main_;
  std::shared_ptr<MainThread> main_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
};

}  // namespace kv::host
