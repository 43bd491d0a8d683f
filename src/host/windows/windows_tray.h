// The host's tray on Windows: the platform's notification-area icon (platform/tray_icon.h) behind
// the host's handles. The icon belongs to the main thread (the one running the message loop); a
// tooltip or enable call from another thread (a worker's connect, the sing-box watcher) is
// carried over to the main thread, and the caller waits for it.
#pragma once

#include <memory>

#include "host/backend.h"
#include "platform/tray_icon.h"

namespace kv::host::windows {

struct WindowsTray {
  TrayHandles handles;
  // The icon itself, for tests; used on the main thread only.
  std::shared_ptr<platform::TrayIcon> icon;
};

// Builds the icon on the main thread (the caller must be on it). The handles keep `main`; the
// icon is destroyed on the main thread when the last handle goes. An icon that the shell does
// not take yet (a start at sign-in, before the notification area is ready) is no failure: it is
// added once the notification area is ready, and the host says both on standard error.
Result<WindowsTray> create_windows_tray(std::shared_ptr<MainThread> main, const TraySpec& spec);

}  // namespace kv::host::windows
