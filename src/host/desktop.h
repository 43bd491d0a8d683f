// The desktop around the program: its windows, the tray icon with its menu items, and the main
// (user-interface) thread on which every one of them must be touched. The GTK backend implements
// it for the real program; host/fake_desktop.h is a headless stand-in for tests.
//
// Handles are shared: a copy taken out of a slot refers to the same icon, item or window, and
// stays usable after the slot has been emptied. A backend's handles may be called from any
// thread; they carry the call over to the main thread and wait for it there.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace kv::host {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_tooltip(std::string_view text) = 0;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual Status set_enabled(bool enabled) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  // Restores the window when it is minimised; no effect otherwise.
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
};

// The thread that owns the user interface.
//
// run_and_wait blocks the caller until the main thread has run the task, so no lock of this
// program may be held while calling it (nor while calling any handle above): a task running on
// the main thread may need that very lock, and both threads would wait for each other for good.
// Copy what is needed out of the lock, release it, then call.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool is_main_thread() const = 0;
  // Runs the task on the main thread and gives its status; runs it inline when the caller is
  // the main thread already. Fails without running it when the main thread has stopped.
  virtual Status run_and_wait(std::function<Status()> task) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The window with this label, or nullptr when there is none.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual MainThread& main_thread() = 0;
};

}  // namespace kv::host
