#include "platform/windows/tray.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/system_error.h"
#include "platform/windows/wide_text.h"

// windowsx.h (after <windows.h>) gives GET_X_LPARAM.
#include <windowsx.h>

// The module this code is linked into (the program, or a library holding it).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace kv::platform {
namespace {

constexpr wchar_t kWindowClassName[] = L"KarvessaTrayWindow";

HINSTANCE this_module() {
  return reinterpret_cast<HINSTANCE>(&__ImageBase);
}

// "text: the system's text", or the text alone when the call left no error code behind (the
// shell's functions do not always set one).
std::string with_last_error(std::string text) {
  if (::GetLastError() == 0) return text;
  return text + ": " + last_system_error_text();
}

// A menu label as AppendMenuW shows it literally: "&" would mark the next letter as the item's
// keyboard accelerator, "&&" is a plain "&".
std::wstring literal_menu_label(std::string_view label) {
  std::wstring out;
  for (const wchar_t c : to_wide(label)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

}  // namespace

std::wstring tray_tooltip_text(std::string_view utf8) {
  constexpr std::size_t kMaxUnits = std::size(NOTIFYICONDATAW{}.szTip) - 1;  // and the NUL
  std::wstring text = to_wide(utf8);
  if (text.size() > kMaxUnits) {
    std::size_t cut = kMaxUnits;
    // to_wide pairs every surrogate, so a high one here has its partner beyond the cut.
    if (is_high_surrogate(text[cut - 1])) --cut;
    text.resize(cut);
  }
  return text;
}

Result<HICON> icon_from_rgba(std::uint32_t width, std::uint32_t height,
                             std::span<const std::uint8_t> rgba) {
  constexpr std::uint32_t kMaxSide = 256;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return fail("an icon of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels cannot be made");
  }
  const std::size_t pixels = std::size_t{width} * height;
  if (rgba.size() != pixels * 4) {
    return fail("an icon of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels needs " + std::to_string(pixels * 4) + " bytes of RGBA, not " +
                std::to_string(rgba.size()));
  }

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP color = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (color == nullptr || bits == nullptr) {
    return fail(with_last_error("the icon's image cannot be made"));
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < pixels; ++i) {  // a DIB stores blue, green, red, alpha
    out[4 * i + 0] = rgba[4 * i + 2];
    out[4 * i + 1] = rgba[4 * i + 1];
    out[4 * i + 2] = rgba[4 * i + 0];
    out[4 * i + 3] = rgba[4 * i + 3];
  }

  // An all-zero AND mask: with 32-bit colour the alpha channel alone decides what shows. Rows of
  // a monochrome bitmap are padded to 16 bits.
  const std::vector<std::uint8_t> mask_bits(std::size_t{(width + 15) / 16 * 2} * height, 0);
  const HBITMAP mask =
      ::CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, mask_bits.data());
  if (mask == nullptr) {
    const std::string error = with_last_error("the icon's mask cannot be made");
    ::DeleteObject(color);
    return fail(error);
  }

  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmMask = mask;
  parts.hbmColor = color;
  const HICON icon = ::CreateIconIndirect(&parts);  // copies both bitmaps
  const std::string error = icon == nullptr ? with_last_error("the icon cannot be made") : "";
  ::DeleteObject(mask);
  ::DeleteObject(color);
  if (icon == nullptr) return fail(error);
  return icon;
}

WindowsTrayIcon::WindowsTrayIcon(TrayIconOptions options)
    : items_(std::move(options.items)),
      on_menu_(std::move(options.on_menu)),
      on_icon_event_(std::move(options.on_icon_event)),
      on_notice_(std::move(options.on_notice)),
      tooltip_(tray_tooltip_text(options.tooltip)),
      owner_thread_(::GetCurrentThreadId()) {}

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) {
  auto created = WindowsTrayIcon::create(std::move(options));
  if (!created) return fail(created.error());
  return std::unique_ptr<TrayIcon>(std::move(*created));
}

Result<std::unique_ptr<WindowsTrayIcon>> WindowsTrayIcon::create(TrayIconOptions options,
                                                                 ShellNotify notify) {
  for (auto item = options.items.begin(); item != options.items.end(); ++item) {
    if (std::any_of(options.items.begin(), item,
                    [&](const TrayMenuEntry& earlier) { return earlier.id == item->id; })) {
      return fail("the tray menu has two items with the id \"" + item->id + "\"");
    }
  }
  if (options.items.size() > 0xFFFF) return fail("the tray menu has too many items");

  auto icon = icon_from_rgba(options.width, options.height, options.rgba);
  if (!icon) return fail(icon.error());
  const std::wstring window_title = to_wide(options.id);
  // From here on the destructor releases whatever has been made.
  std::unique_ptr<WindowsTrayIcon> tray(new WindowsTrayIcon(std::move(options)));
  tray->icon_ = *icon;
  tray->notify_ = notify ? std::move(notify) : ShellNotify(&::Shell_NotifyIconW);

  tray->menu_ = ::CreatePopupMenu();
  if (tray->menu_ == nullptr) return fail(with_last_error("the tray menu cannot be made"));
  for (std::size_t i = 0; i < tray->items_.size(); ++i) {
    if (!::AppendMenuW(tray->menu_, MF_STRING, i + 1,
                       literal_menu_label(tray->items_[i].label).c_str())) {
      return fail(
          with_last_error("the tray menu item \"" + tray->items_[i].id + "\" cannot be made"));
    }
  }

  // Registered once per process; the class outlives every icon.
  static const ATOM window_class = [] {
    WNDCLASSEXW definition{};
    definition.cbSize = sizeof definition;
    definition.lpfnWndProc = &WindowsTrayIcon::window_procedure;
    definition.hInstance = this_module();
    definition.lpszClassName = kWindowClassName;
    return ::RegisterClassExW(&definition);
  }();
  if (window_class == 0) return fail(with_last_error("the tray's window class cannot be made"));

  ::SetLastError(0);
  tray->window_ =
      ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClassName, window_title.c_str(), WS_POPUP, 0, 0, 0,
                        0, nullptr, nullptr, this_module(), tray.get());
  if (tray->window_ == nullptr) return fail(with_last_error("the tray's window cannot be made"));

  tray->taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (tray->taskbar_created_ != 0) {
    // An elevated program hears the broadcast of the user's (unelevated) Explorer only when it
    // lets it through.
    ::ChangeWindowMessageFilterEx(tray->window_, tray->taskbar_created_, MSGFLT_ALLOW, nullptr);
  }

  tray->add_or_wait();
  return tray;
}

WindowsTrayIcon::~WindowsTrayIcon() {
  *alive_ = false;
  if (window_ != nullptr) {
    if (in_shell_) {
      NOTIFYICONDATAW data = notify_data(0);
      notify_(NIM_DELETE, &data);
    }
    // Messages still on their way find no icon behind the window.
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
  if (menu_ != nullptr) ::DestroyMenu(menu_);
  if (icon_ != nullptr) ::DestroyIcon(icon_);
}

Status WindowsTrayIcon::on_owner_thread() const {
  if (::GetCurrentThreadId() == owner_thread_) return {};
  return fail("the tray icon can only be changed on the thread that created it");
}

NOTIFYICONDATAW WindowsTrayIcon::notify_data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kTrayIconNumber;
  data.uFlags = flags;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon_;
  // tray_tooltip_text keeps it short enough for the NUL that the zeroed array ends with.
  std::copy(tooltip_.begin(), tooltip_.end(), data.szTip);
  return data;
}

Status WindowsTrayIcon::add_to_shell() {
  // NIF_SHOWTIP: under NOTIFYICON_VERSION_4 the shell shows the standard tooltip only with it.
  NOTIFYICONDATAW data = notify_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  ::SetLastError(0);
  if (!notify_(NIM_ADD, &data)) {
    const std::string error = with_last_error("the shell did not take the tray icon");
    // A "TaskbarCreated" that no new start of Explorer sent finds the icon there already.
    NOTIFYICONDATAW known = notify_data(NIF_TIP | NIF_SHOWTIP);
    if (!notify_(NIM_MODIFY, &known)) return fail(error);
  }
  in_shell_ = true;
  data.uVersion = NOTIFYICON_VERSION_4;
  version_4_ = notify_(NIM_SETVERSION, &data) != FALSE;
  return {};
}

void WindowsTrayIcon::add_or_wait() {
  if (removed_) return;
  if (auto added = add_to_shell(); !added) {
    in_shell_ = false;
    if (!waiting_) {
      notice(added.error() + "; it is added once the notification area is ready");
      waiting_ = true;
    }
    ::SetTimer(window_, kTrayRetryTimer, kTrayRetryMs, nullptr);
    return;
  }
  ::KillTimer(window_, kTrayRetryTimer);
  if (waiting_) notice("the tray icon is in the notification area now");
  waiting_ = false;
}

void WindowsTrayIcon::notice(const std::string& text) const {
  if (on_notice_) on_notice_(text);
}

Status WindowsTrayIcon::set_tooltip(std::string_view text) {
  if (auto thread = on_owner_thread(); !thread) return thread;
  // Kept also when the shell refuses it: adding the icon (again) uses it.
  tooltip_ = tray_tooltip_text(text);
  if (!in_shell_) return {};
  NOTIFYICONDATAW data = notify_data(NIF_TIP | NIF_SHOWTIP);
  ::SetLastError(0);
  if (!notify_(NIM_MODIFY, &data)) {
    return fail(with_last_error("the tray icon's tooltip cannot be changed"));
  }
  return {};
}

Status WindowsTrayIcon::remove() {
  if (auto thread = on_owner_thread(); !thread) return thread;
  removed_ = true;
  ::KillTimer(window_, kTrayRetryTimer);
  if (!in_shell_) return {};
  in_shell_ = false;
  NOTIFYICONDATAW data = notify_data(0);
  ::SetLastError(0);
  if (!notify_(NIM_DELETE, &data)) {
    return fail(with_last_error("the tray icon cannot be taken out of the notification area"));
  }
  return {};
}

Status WindowsTrayIcon::set_item_enabled(std::string_view item_id, bool enabled) {
  if (auto thread = on_owner_thread(); !thread) return thread;
  const auto item = std::find_if(items_.begin(), items_.end(),
                                 [&](const TrayMenuEntry& entry) { return entry.id == item_id; });
  if (item == items_.end()) {
    return fail("the tray menu has no item \"" + std::string(item_id) + "\"");
  }
  const auto command = static_cast<UINT>(item - items_.begin()) + 1;
  const auto state = static_cast<UINT>(MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
  if (::EnableMenuItem(menu_, command, state) == -1) {
    return fail("the tray menu item \"" + item->id + "\" cannot be changed");
  }
  return {};
}

LRESULT CALLBACK WindowsTrayIcon::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                   LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* tray = reinterpret_cast<WindowsTrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return tray->handle(window, message, wparam, lparam);
}

// The handlers may destroy the icon: after one has run nothing of `this` is touched unless
// `alive` says it still exists.
LRESULT WindowsTrayIcon::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kTrayCallbackMessage) {
    // The event is the low word in every version of the shell's callback (the high word holds
    // the icon's number under NOTIFYICON_VERSION_4).
    on_icon_message(LOWORD(lparam), wparam);
    return 0;
  }
  if (message == WM_COMMAND) {
    const std::size_t command = LOWORD(wparam);
    if (HIWORD(wparam) == 0 && command >= 1 && command <= items_.size()) {
      const std::string item_id = items_[command - 1].id;
      const auto handler = on_menu_;  // a copy: the handler may destroy the icon holding it
      if (handler) handler(item_id);
    }
    return 0;
  }
  if (taskbar_created_ != 0 && message == taskbar_created_) {
    // Explorer has started (again) and knows no icons.
    add_or_wait();
    return 0;
  }
  if (message == WM_TIMER && wparam == kTrayRetryTimer) {
    add_or_wait();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void WindowsTrayIcon::on_icon_message(UINT event, WPARAM wparam) {
  const auto report = [this](TrayIconEventKind kind) {
    const auto handler = on_icon_event_;
    if (handler) handler(kind);
  };
  const std::shared_ptr<bool> alive = alive_;
  switch (event) {
    case WM_LBUTTONUP:
      report(TrayIconEventKind::left_click);
      break;
    case WM_LBUTTONDBLCLK:
      report(TrayIconEventKind::double_click);
      break;
    case WM_RBUTTONUP:
      report(TrayIconEventKind::right_click);
      // The older callback has no WM_CONTEXTMENU: the menu opens here, where the pointer is.
      if (*alive && !version_4_) {
        POINT at{};
        ::GetCursorPos(&at);
        open_menu(at);
      }
      break;
    case WM_CONTEXTMENU:
      // NOTIFYICON_VERSION_4 sends it after WM_RBUTTONUP, and for the keyboard, with the
      // place to open at in wparam.
      if (version_4_) open_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
      break;
    default:
      break;
  }
}

void WindowsTrayIcon::open_menu(POINT at) {
  const HWND window = window_;
  const std::shared_ptr<bool> alive = alive_;
  // Without being the foreground window first the menu would not close on a click elsewhere.
  ::SetForegroundWindow(window);
  const UINT alignment =
      ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  // The choice arrives as WM_COMMAND. The menu's loop dispatches other messages meanwhile, and
  // one of them may destroy the icon.
  ::TrackPopupMenuEx(menu_, alignment | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, window,
                     nullptr);
  // Lets the next opening of the menu work (the menu needs a task switch to this window).
  if (*alive) ::PostMessageW(window, WM_NULL, 0, 0);
}

}  // namespace kv::platform
