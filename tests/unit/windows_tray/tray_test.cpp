// The notification-area icon under Wine, which needs a display (scripts/test-windows runs the
// Windows tests inside xvfb-run). The shell's notifications are simulated by posting the
// messages it would send to the icon's hidden window; this thread's message loop delivers them.
#include "platform/windows/tray.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"

// shellapi.h needs <windows.h> first.
#include <shellapi.h>

namespace kv::platform {
namespace {

const std::vector<TrayMenuEntry> kItems = {
    {"tray_connect", "Подключить"},
    {"tray_disconnect", "Отключить"},
    {"tray_open", "Открыть"},
    {"tray_quit", "Выход"},
};

// Whether the shell knows an icon of this window under the icon's number.
bool icon_registered(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconNumber;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// Delivers what has been posted to this thread's windows.
void pump_messages() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// The shell's callback as NOTIFYICON_VERSION_4 sends it: the event in the low word of lparam,
// the icon's number in the high word, the place in wparam.
void post_icon_event(HWND window, UINT event) {
  ::PostMessageW(window, kTrayCallbackMessage, MAKEWPARAM(200, 300),
                 MAKELPARAM(event, kTrayIconNumber));
}

std::wstring menu_label(HMENU menu, int position) {
  wchar_t text[64] = {};
  ::GetMenuStringW(menu, static_cast<UINT>(position), text, 64, MF_BYPOSITION);
  return text;
}

// The visible windows of this class that this thread owns (tests in other processes share the
// display, and their windows are of no concern here).
std::vector<HWND> own_windows(const wchar_t* class_name) {
  struct Search {
    const wchar_t* class_name;
    std::vector<HWND> found;
  } search{class_name, {}};
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND window, LPARAM context) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(context);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (std::wstring_view(name) == s.class_name) s.found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool grayed(HMENU menu, int position) {
  return (::GetMenuState(menu, static_cast<UINT>(position), MF_BYPOSITION) & MF_GRAYED) != 0;
}

class WindowsTray : public ::testing::Test {
 protected:
  TrayIconOptions options() {
    TrayIconOptions options;
    options.id = "main-tray";
    options.rgba.assign(32 * 32 * 4, 0xFF);
    options.tooltip = "Karvessa VPN";
    options.items = kItems;
    options.on_menu = [this](std::string_view id) { chosen_.emplace_back(id); };
    options.on_icon_event = [this](TrayIconEventKind kind) { icon_events_.push_back(kind); };
    return options;
  }

  std::unique_ptr<WindowsTrayIcon> make_tray() {
    auto created = WindowsTrayIcon::create(options());
    if (!created) {
      ADD_FAILURE() << created.error();
      return nullptr;
    }
    return std::move(*created);
  }

  std::vector<std::string> chosen_;
  std::vector<TrayIconEventKind> icon_events_;
};

TEST_F(WindowsTray, AddsTheIconWithTheMenuItemsInOrderAllEnabled) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(icon_registered(tray->window()));
  EXPECT_EQ(tray->tooltip(), L"Karvessa VPN");
  EXPECT_FALSE(::IsWindowVisible(tray->window()));

  const std::vector<std::wstring> labels = {L"Подключить", L"Отключить", L"Открыть", L"Выход"};
  ASSERT_EQ(::GetMenuItemCount(tray->menu()), 4);  // no separators
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(menu_label(tray->menu(), i), labels[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(grayed(tray->menu(), i)) << i;
  }
}

TEST_F(WindowsTray, SetItemEnabledChangesOnlyThatItem) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);

  ASSERT_TRUE(tray->set_item_enabled("tray_disconnect", false));
  EXPECT_EQ((std::vector<bool>{grayed(tray->menu(), 0), grayed(tray->menu(), 1),
                               grayed(tray->menu(), 2), grayed(tray->menu(), 3)}),
            (std::vector<bool>{false, true, false, false}));

  ASSERT_TRUE(tray->set_item_enabled("tray_connect", false));
  ASSERT_TRUE(tray->set_item_enabled("tray_disconnect", true));
  EXPECT_TRUE(grayed(tray->menu(), 0));
  EXPECT_FALSE(grayed(tray->menu(), 1));

  EXPECT_FALSE(tray->set_item_enabled("tray_settings", false));
  EXPECT_FALSE(tray->set_item_enabled("", true));
}

TEST_F(WindowsTray, SetTooltipHandsTheShellTheTruncatedText) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);

  const std::string status = "Karvessa VPN — отключено";
  ASSERT_TRUE(tray->set_tooltip(status));
  EXPECT_EQ(tray->tooltip(), to_wide(status));

  ASSERT_TRUE(tray->set_tooltip(std::string(300, 'x')));
  EXPECT_EQ(tray->tooltip(), std::wstring(127, L'x'));
  EXPECT_TRUE(icon_registered(tray->window()));
}

TEST(TrayTooltipText, KeepsAtMost127UnitsAndWholeSurrogatePairs) {
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const struct {
    std::string utf8;
    std::wstring expected;
  } cases[] = {
      {"", L""},
      {std::string(127, 'a'), std::wstring(127, L'a')},
      {std::string(128, 'a'), std::wstring(127, L'a')},
      // The pair would take units 127 and 128: it goes whole.
      {std::string(126, 'a') + pair, std::wstring(126, L'a')},
      {std::string(125, 'a') + pair + "b", std::wstring(125, L'a') + L"\xD83D\xDE00"},
      {"a\xFF"
       "b",
       L"a\xFFFD"
       L"b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_tooltip_text(c.utf8), c.expected) << c.utf8.size() << " bytes";
  }
}

TEST_F(WindowsTray, MenuCommandsReachTheMenuHandlerWithTheItemId) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  for (int i = 0; i < 4; ++i) {
    const UINT command = ::GetMenuItemID(tray->menu(), i);
    ::PostMessageW(tray->window(), WM_COMMAND, MAKEWPARAM(command, 0), 0);
  }
  // Neither an unknown command nor an accelerator's notification is a menu choice.
  ::PostMessageW(tray->window(), WM_COMMAND, MAKEWPARAM(77, 0), 0);
  ::PostMessageW(tray->window(), WM_COMMAND, MAKEWPARAM(::GetMenuItemID(tray->menu(), 0), 1), 0);
  pump_messages();

  EXPECT_EQ(chosen_, (std::vector<std::string>{"tray_connect", "tray_disconnect", "tray_open",
                                               "tray_quit"}));
  EXPECT_TRUE(icon_events_.empty());
}

TEST_F(WindowsTray, IconEventsReachTheIconHandler) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  post_icon_event(tray->window(), WM_LBUTTONDOWN);
  post_icon_event(tray->window(), WM_LBUTTONUP);
  post_icon_event(tray->window(), WM_LBUTTONDBLCLK);
  post_icon_event(tray->window(), WM_MOUSEMOVE);
  post_icon_event(tray->window(), WM_MBUTTONUP);
  pump_messages();

  EXPECT_EQ(icon_events_, (std::vector<TrayIconEventKind>{TrayIconEventKind::left_click,
                                                          TrayIconEventKind::double_click}));
  EXPECT_TRUE(chosen_.empty());
}

// Stands in front of the icon window's procedure: counts the openings of the popup menu
// (WM_INITMENUPOPUP) and, once the open menu waits for input (WM_ENTERIDLE), presses the keys in
// it, or closes it when there are none. A timer closes a menu that never gets that far.
class MenuWatch {
 public:
  MenuWatch(HWND window, std::vector<WORD> keys) : window_(window), keys_(std::move(keys)) {
    current_ = this;
    original_ = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
        window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MenuWatch::procedure)));
    timer_ = ::SetTimer(nullptr, 0, 3000, [](HWND, UINT, UINT_PTR, DWORD) { ::EndMenu(); });
  }
  MenuWatch(const MenuWatch&) = delete;
  MenuWatch& operator=(const MenuWatch&) = delete;
  ~MenuWatch() {
    ::KillTimer(nullptr, timer_);
    ::SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    current_ = nullptr;
  }

  int openings() const { return openings_; }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    MenuWatch& self = *current_;
    if (message == WM_INITMENUPOPUP) {
      ++self.openings_;
      self.answered_ = false;
    } else if (message == WM_ENTERIDLE && wparam == MSGF_MENU && !self.answered_) {
      self.answered_ = true;
      // The menu's loop reads the keys from this thread's queue.
      const auto menu_window = reinterpret_cast<HWND>(lparam);
      for (const WORD key : self.keys_) {
        ::PostMessageW(menu_window, WM_KEYDOWN, key, 0);
        ::PostMessageW(menu_window, WM_KEYUP, key, 0);
      }
      if (self.keys_.empty()) ::EndMenu();
    }
    return ::CallWindowProcW(self.original_, window, message, wparam, lparam);
  }

  static inline MenuWatch* current_ = nullptr;
  HWND window_;
  std::vector<WORD> keys_;
  WNDPROC original_ = nullptr;
  UINT_PTR timer_ = 0;
  bool answered_ = false;
  int openings_ = 0;
};

TEST_F(WindowsTray, RightClickOpensTheMenuOnceAndLeftClicksNever) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  {
    MenuWatch watch(tray->window(), {});
    post_icon_event(tray->window(), WM_LBUTTONUP);
    post_icon_event(tray->window(), WM_LBUTTONDBLCLK);
    pump_messages();
    EXPECT_EQ(watch.openings(), 0);
  }
  {
    // A right click as the shell reports it: WM_RBUTTONUP, then (NOTIFYICON_VERSION_4)
    // WM_CONTEXTMENU. Whichever version the shell took, the menu opens once. Each is delivered
    // on its own: one arriving while the menu is open could not open a second one anyway.
    MenuWatch watch(tray->window(), {});
    post_icon_event(tray->window(), WM_RBUTTONUP);
    pump_messages();
    post_icon_event(tray->window(), WM_CONTEXTMENU);
    pump_messages();
    EXPECT_EQ(watch.openings(), 1);
  }
  EXPECT_TRUE(chosen_.empty());  // closed without a choice
}

TEST_F(WindowsTray, AnItemChosenInTheOpenedMenuReachesTheMenuHandler) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  {
    // Three steps down from no selection reach the third item; Enter chooses it.
    MenuWatch watch(tray->window(), {VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN});
    post_icon_event(tray->window(), WM_RBUTTONUP);
    post_icon_event(tray->window(), WM_CONTEXTMENU);
    pump_messages();
    EXPECT_EQ(watch.openings(), 1);
  }
  EXPECT_EQ(chosen_, std::vector<std::string>{"tray_open"});
}

// The icon's window with a procedure in front of the tray's own that notes, when the window is
// being destroyed, whether the shell still knows the icon.
struct DestroyWatch {
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) icon_at_destroy = icon_registered(window);
    return ::CallWindowProcW(original, window, message, wparam, lparam);
  }
  static inline WNDPROC original = nullptr;
  static inline std::optional<bool> icon_at_destroy;
};

TEST_F(WindowsTray, DestructionRemovesTheIconBeforeTheWindow) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  const HWND window = tray->window();
  DestroyWatch::original = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
      window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DestroyWatch::procedure)));
  tray.reset();

  EXPECT_EQ(DestroyWatch::icon_at_destroy, std::optional<bool>(false));
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_FALSE(icon_registered(window));
}

TEST_F(WindowsTray, TheIconComesBackWhenTheTaskbarIsCreatedAgain) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);

  // Explorer restarted: it knows no icons, and broadcasts "TaskbarCreated".
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray->window();
  data.uID = kTrayIconNumber;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(icon_registered(tray->window()));
  ::PostMessageW(tray->window(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  pump_messages();

  EXPECT_TRUE(icon_registered(tray->window()));
}

// Started at sign-in before Explorer's notification area: the shell refuses the icon, and the
// program goes on without it until "TaskbarCreated" or the retry timer finds the shell ready.
TEST_F(WindowsTray, AnIconTheShellRefusesAtFirstIsAddedOnceTheShellIsReady) {
  for (const UINT ready_signal : {::RegisterWindowMessageW(L"TaskbarCreated"), UINT{WM_TIMER}}) {
    SCOPED_TRACE(ready_signal == WM_TIMER ? "retry timer" : "TaskbarCreated");
    bool shell_ready = false;
    int refused = 0;
    std::vector<std::string> notices;
    TrayIconOptions with_notices = options();
    with_notices.on_notice = [&](std::string_view text) { notices.emplace_back(text); };
    auto created = WindowsTrayIcon::create(std::move(with_notices),
                                           [&](DWORD message, NOTIFYICONDATAW* data) -> BOOL {
                                             if (shell_ready)
                                               return ::Shell_NotifyIconW(message, data);
                                             ++refused;
                                             ::SetLastError(ERROR_TIMEOUT);
                                             return FALSE;
                                           });
    ASSERT_TRUE(created) << created.error();
    const std::unique_ptr<WindowsTrayIcon> tray = std::move(*created);
    EXPECT_GT(refused, 0);
    EXPECT_FALSE(tray->in_shell());
    EXPECT_FALSE(icon_registered(tray->window()));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("once the notification area is ready"), std::string::npos)
        << notices[0];

    // Refreshes meanwhile succeed; the newest tooltip goes to the shell with the icon.
    EXPECT_TRUE(tray->set_tooltip("Karvessa VPN — отключено"));
    EXPECT_TRUE(tray->set_item_enabled("tray_disconnect", false));
    // A retry that the shell still refuses says nothing more.
    ::PostMessageW(tray->window(), WM_TIMER, kTrayRetryTimer, 0);
    pump_messages();
    EXPECT_FALSE(tray->in_shell());
    EXPECT_EQ(notices.size(), 1u);

    shell_ready = true;
    ::PostMessageW(tray->window(), ready_signal, ready_signal == WM_TIMER ? kTrayRetryTimer : 0, 0);
    pump_messages();
    EXPECT_TRUE(tray->in_shell());
    EXPECT_TRUE(icon_registered(tray->window()));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], "the tray icon is in the notification area now");
    EXPECT_EQ(tray->tooltip(), to_wide("Karvessa VPN — отключено"));
  }
}

TEST_F(WindowsTray, ARemovedIconStaysAwayWhenTheTaskbarIsCreatedAgain) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->remove());
  EXPECT_FALSE(icon_registered(tray->window()));
  EXPECT_TRUE(tray->set_tooltip("late"));  // a refresh racing the end changes nothing
  ::PostMessageW(tray->window(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  pump_messages();
  EXPECT_FALSE(icon_registered(tray->window()));
  EXPECT_TRUE(tray->remove());
}

TEST_F(WindowsTray, BadOptionsAreRefusedAndOtherThreadsCannotChangeTheIcon) {
  std::vector<TrayIconOptions> bad(3, options());
  bad[0].rgba.pop_back();             // one byte short
  bad[1].width = 0;                   // no pixels
  bad[2].items.push_back(kItems[2]);  // "tray_open" twice
  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto created = WindowsTrayIcon::create(std::move(bad[i]));
    ASSERT_FALSE(created) << i;
    EXPECT_FALSE(created.error().empty());
  }
  EXPECT_TRUE(own_windows(L"KarvessaTrayWindow").empty());  // nothing left over

  auto tray = make_tray();
  ASSERT_TRUE(tray);
  Status tooltip;
  Status item;
  std::thread([&] {
    tooltip = tray->set_tooltip("elsewhere");
    item = tray->set_item_enabled("tray_open", false);
  }).join();
  EXPECT_FALSE(tooltip);
  EXPECT_FALSE(item);
  EXPECT_EQ(tray->tooltip(), L"Karvessa VPN");
  EXPECT_FALSE(grayed(tray->menu(), 2));
}

TEST(TrayIconImage, KeepsEveryPixelsColourAndAlphaInRowOrder) {
  // 3 x 2, every pixel different, rows top to bottom, one half transparent.
  const std::vector<std::uint8_t> rgba = {
      255, 0,  0,  255, /**/ 0,  255, 0,  255, /**/ 0,  0,  255, 255,  // top row
      10,  20, 30, 128, /**/ 40, 50,  60, 255, /**/ 70, 80, 90,  0,    // bottom row
  };
  auto icon = icon_from_rgba(3, 2, rgba);
  ASSERT_TRUE(icon) << icon.error();

  ICONINFO parts{};
  ASSERT_TRUE(::GetIconInfo(*icon, &parts));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 3;
  info.bmiHeader.biHeight = -2;  // ask for rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(rgba.size());
  const HDC screen = ::GetDC(nullptr);
  const int rows = ::GetDIBits(screen, parts.hbmColor, 0, 2, bgra.data(), &info, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  ::DeleteObject(parts.hbmColor);
  ::DeleteObject(parts.hbmMask);
  ::DestroyIcon(*icon);
  ASSERT_EQ(rows, 2);

  std::vector<std::uint8_t> back(bgra.size());
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    back[i] = bgra[i + 2];
    back[i + 1] = bgra[i + 1];
    back[i + 2] = bgra[i];
    back[i + 3] = bgra[i + 3];
  }
  EXPECT_EQ(back, rgba);
}

}  // namespace
}  // namespace kv::platform
