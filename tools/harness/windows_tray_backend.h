// The headless backend on a Windows program's own main thread: that thread runs the Win32
// message loop (host/windows/win32_main_thread.h) and the tray is the notification-area icon with
// its menu (host/windows/windows_tray.h); windows, pages and dialogs stay the headless backend's.
// The Windows harness runs on it, so the tray's calls from workers and from the sing-box watcher
// travel to the main thread as they do in the program, and a test reads and clicks the real icon
// and menu.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "fakes/fake_backend.h"
#include "host/windows/win32_main_thread.h"
#include "platform/windows/tray.h"

namespace kv::host {

class WindowsTrayBackend final : public FakeBackend {
 public:
  // Made on the thread that will run the loop, which becomes the main thread.
  static Result<std::shared_ptr<WindowsTrayBackend>> create();

  // The message loop on the calling thread, which must be the one that made the backend.
  int run_loop(std::function<void()> on_started) override;
  void quit_loop(int code) override;
  Result<TrayHandles> create_tray(const TraySpec& spec) override;

  // Read on the main thread from the icon and its menu: the tooltip the shell was given, each
  // item's label and whether it is grayed. No tooltip history is kept.
  TraySnapshot tray_snapshot() const override;
  // The item's command sent to the icon's window, as the open menu sends it when the user
  // chooses the item; the handler has run when this returns.
  Status click_tray_item(std::string_view item_id) override;

 private:
  struct Tray {
    TraySpec spec;
    std::shared_ptr<platform::WindowsTrayIcon> icon;
  };

  explicit WindowsTrayBackend(std::shared_ptr<windows::Win32MainThread> main);
  std::optional<Tray> tray() const;

  const std::shared_ptr<windows::Win32MainThread> main_;
  mutable std::mutex tray_mutex_;
  std::optional<Tray> tray_;
};

}  // namespace kv::host
