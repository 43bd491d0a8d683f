// The notification-area icon on Windows: Shell_NotifyIconW for an icon owned by a hidden window
// of this program, and a popup menu that opens on a right click.
//
// Threads: the icon belongs to the thread that creates it, and that thread must run a message
// loop (GetMessageW/DispatchMessageW; the program's main thread, whose loop serves its window
// too). Nothing here starts a thread. The handlers run on that thread from its loop; the
// handle's calls and its destruction are made on it too (other threads are refused with an
// error; a backend carries their calls over to the main thread).
//
// The hidden window is an ordinary top-level window that is never shown, not a message-only
// one: the shell broadcasts "TaskbarCreated" when Explorer (re)starts, and only top-level windows
// receive broadcasts; the icon is added again then. Being a top-level window also lets it
// become the foreground window before the menu opens, without which the menu does not close
// when the user clicks elsewhere.
//
// A program started at sign-in may come before Explorer's notification area: the shell then
// refuses the icon. That is no failure of the icon: it waits, and is added on "TaskbarCreated"
// or by a retry every few seconds, whichever comes first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_icon.h"
#include "platform/windows/win32.h"
#include "util/result.h"

// shellapi.h needs <windows.h> first.
#include <shellapi.h>

namespace kv::platform {

// The window message that carries the icon's mouse events to its hidden window, and the number
// under which the window registers its one icon with the shell.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
inline constexpr UINT kTrayIconNumber = 1;
// The timer of the hidden window that retries adding an icon the shell refused, and its period.
inline constexpr UINT_PTR kTrayRetryTimer = 1;
inline constexpr UINT kTrayRetryMs = 3000;

// Shell_NotifyIconW, or what a test puts in its place.
using ShellNotify = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

// The tooltip as the shell takes it: UTF-16 (bad UTF-8 becomes U+FFFD), at most 127 units, cut
// before a surrogate pair that would not fit whole.
std::wstring tray_tooltip_text(std::string_view utf8);

// An icon from RGBA pixels (rows top to bottom, straight alpha) through a 32-bit DIB section;
// the caller destroys it with DestroyIcon. The buffer must hold exactly width x height x 4 bytes.
Result<HICON> icon_from_rgba(std::uint32_t width, std::uint32_t height,
                             std::span<const std::uint8_t> rgba);

class WindowsTrayIcon final : public TrayIcon {
 public:
  // Builds the menu and the icon, and adds the icon to the notification area, or waits for it
  // to be ready (on_notice tells). `notify` stands for Shell_NotifyIconW when given.
  static Result<std::unique_ptr<WindowsTrayIcon>> create(TrayIconOptions options,
                                                         ShellNotify notify = {});

  WindowsTrayIcon(const WindowsTrayIcon&) = delete;
  WindowsTrayIcon& operator=(const WindowsTrayIcon&) = delete;
  // Removes the icon from the notification area, then destroys the window, menu and image.
  ~WindowsTrayIcon() override;

  // The tooltip goes to the shell with the icon when the icon is not in the notification area.
  Status set_tooltip(std::string_view text) override;
  Status set_item_enabled(std::string_view item_id, bool enabled) override;
  // Takes the icon out of the notification area and stops adding it again.
  Status remove() override;

  // For tests: the hidden window the shell reports to, the popup menu (command ids 1, 2, ... in
  // item order) and the tooltip last handed to the shell.
  HWND window() const { return window_; }
  HMENU menu() const { return menu_; }
  const std::wstring& tooltip() const { return tooltip_; }
  // Whether the shell has taken the icon.
  bool in_shell() const { return in_shell_; }

 private:
  explicit WindowsTrayIcon(TrayIconOptions options);

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void on_icon_message(UINT event, WPARAM wparam);
  void open_menu(POINT at);
  Status add_to_shell();
  void add_or_wait();
  void notice(const std::string& text) const;
  Status on_owner_thread() const;
  NOTIFYICONDATAW notify_data(UINT flags) const;

  std::vector<TrayMenuEntry> items_;
  std::function<void(std::string_view)> on_menu_;
  std::function<void(TrayIconEventKind)> on_icon_event_;
  std::function<void(std::string_view)> on_notice_;
  ShellNotify notify_;
  std::wstring tooltip_;
  DWORD owner_thread_ = 0;
  UINT taskbar_created_ = 0;
  bool version_4_ = false;  // the shell took NOTIFYICON_VERSION_4
  bool in_shell_ = false;
  bool waiting_ = false;  // refused by the shell; the retry timer runs
  bool removed_ = false;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  // False once the destructor has begun; handlers that may destroy the icon check it after.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kv::platform
