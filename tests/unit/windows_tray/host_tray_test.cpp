// The host's tray on Windows, driven the way the program drives it: built on the thread that
// runs the message loop, then refreshed from other threads (workers, the sing-box watcher),
// whose calls the icon itself would refuse.
#include "host/windows/windows_tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "host/windows/win32_main_thread.h"
#include "platform/windows/tray.h"

namespace kv::host::windows {
namespace {

// A main thread of its own: makes the tray there, then runs the message loop until told to end.
class MainThreadWithTray {
 public:
  MainThreadWithTray() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      thread_id_ = ::GetCurrentThreadId();
      auto main = Win32MainThread::create();
      if (!main) {
        error_ = main.error();
        ready.set_value();
        return;
      }
      main_ = std::move(*main);
      TraySpec spec;
      spec.id = "main-tray";
      spec.icon = RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xFF)};
      spec.tooltip = "Karvessa VPN";
      spec.items = {{"tray_connect", "Подключить"},
                    {"tray_disconnect", "Отключить"},
                    {"tray_open", "Открыть"},
                    {"tray_quit", "Выход"}};
      auto tray = create_windows_tray(main_, spec);
      if (!tray) {
        error_ = tray.error();
      } else {
        tray_ = std::move(*tray);
      }
      ready.set_value();
      MSG message;
      while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      // The handles go on this thread, before the main thread that they call.
      tray_ = {};
      main_.reset();
    });
    ready.get_future().wait();
  }
  ~MainThreadWithTray() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

  std::string error_;
  std::shared_ptr<Win32MainThread> main_;
  WindowsTray tray_;

 private:
  std::atomic<DWORD> thread_id_{0};
  std::thread thread_;
};

bool grayed(HMENU menu, int position) {
  return (::GetMenuState(menu, static_cast<UINT>(position), MF_BYPOSITION) & MF_GRAYED) != 0;
}

TEST(HostWindowsTray, CallsFromOtherThreadsAreCarriedToTheMainThread) {
  MainThreadWithTray main;
  ASSERT_TRUE(main.error_.empty()) << main.error_;
  // The icon itself refuses this thread.
  EXPECT_FALSE(main.tray_.icon->set_tooltip("direct"));

  // Several threads at once, as connect tasks and the watcher may.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (!main.tray_.handles.icon->set_tooltip("Karvessa VPN — отключено")) ++failures;
      if (!main.tray_.handles.items.at("tray_connect")->set_enabled(false)) ++failures;
      if (!main.tray_.handles.items.at("tray_disconnect")->set_enabled(true)) ++failures;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures, 0);

  // Read back on the main thread.
  std::wstring tooltip;
  bool connect_grayed = false;
  bool disconnect_grayed = true;
  ASSERT_TRUE(main.main_->run_and_wait([&]() -> Status {
    const auto& icon = static_cast<const platform::WindowsTrayIcon&>(*main.tray_.icon);
    tooltip = icon.tooltip();
    connect_grayed = grayed(icon.menu(), 0);
    disconnect_grayed = grayed(icon.menu(), 1);
    return {};
  }));
  EXPECT_EQ(tooltip, L"Karvessa VPN \x2014 \x043E\x0442\x043A\x043B\x044E\x0447\x0435\x043D\x043E");
  EXPECT_TRUE(connect_grayed);
  EXPECT_FALSE(disconnect_grayed);
  EXPECT_TRUE(main.tray_.handles.items.contains("tray_quit"));
}

TEST(HostWindowsTray, AStoppedMainThreadFailsTheCallInsteadOfHanging) {
  MainThreadWithTray main;
  ASSERT_TRUE(main.error_.empty()) << main.error_;
  main.main_->stop();
  const Status refused = main.tray_.handles.icon->set_tooltip("late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the main thread has stopped");
}

}  // namespace
}  // namespace kv::host::windows
