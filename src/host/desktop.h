// The desktop around the program: its windows, the tray icon with its menu items, and the main
// (user-interface) thread on which every one of them must be touched. The GTK backend implements
// it for the real program; fakes/fake_desktop.h is a headless stand-in for tests.
//
// Handles are shared: a copy taken out of a slot refers to the same icon, item or window, and
// stays usable after the slot has been emptied. A backend's handles may be called from any
// thread; they carry the call over to the main thread and wait for it there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::host {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_tooltip(std::string_view text) = 0;
  // Takes the icon off the desktop for good. For a process that is about to end without its
  // clean-up (the update installer's start): on Windows an icon whose process ended without
  // removing it stays in the notification area until the pointer passes over it.
  virtual Status remove() = 0;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual Status set_enabled(bool enabled) = 0;
};

// Something that happened to a window, handed to its event handlers on the main thread.
struct WindowEvent {
  enum class Kind {
    close_requested,  // the close button, Alt+F4 and the like; prevent_close() keeps the window
    focus_changed,    // `focused` tells which way
    destroyed,        // the window is gone; its handle fails from now on
  };

  Kind kind = Kind::close_requested;
  bool focused = false;

  // Only meaningful for close_requested: the window stays open (and stays as it is).
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// Physical pixels of the area inside the frame.
struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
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
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<WindowSize> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;
  // Adds a handler for the window's events; handlers run on the main thread in the order they
  // were added and stay for the life of the window. A handler holding its own reference to the
  // window keeps the handle alive, which is what a subscriber usually wants.
  virtual void on_event(WindowEventHandler handler) = 0;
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
  // Queues the task for the main thread and returns at once, also on the main thread itself
  // (the task then runs later, never inline). Tasks run in the order they were posted. Gives
  // false, dropping the task, when the main thread has stopped.
  virtual bool post(std::function<void()> task) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The window with this label, or nullptr when there is none.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual MainThread& main_thread() = 0;
};

}  // namespace kv::host
