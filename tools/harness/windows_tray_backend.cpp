/*
 * Runs the harness's backend on a Win32 main thread and reads and drives the real
 * notification-area tray. create builds the main-thread wrapper, and run_loop and quit_loop
 * forward to it; quit_loop also records the exit code in the base class. create_tray keeps the
 * spec and the icon under tray_mutex_. tray_snapshot and click_tray_item take a copy of them
 * through tray(), then do their menu work inside run_and_wait on the main thread.
 */
#include "windows_tray_backend.h"

#include <string>
#include <utility>

#include "host/windows/windows_tray.h"
#include "platform/windows/wide_text.h"

namespace kv::host {
namespace {

constexpr int kMenuTextLimit = 256;

}  // namespace

Result<std::shared_ptr<WindowsTrayBackend>> WindowsTrayBackend::create() {
  auto main = windows::Win32MainThread::create();
  if (!main) return fail(main.error());
  return std::shared_ptr<WindowsTrayBackend>(
      new WindowsTrayBackend(std::shared_ptr<windows::Win32MainThread>(std::move(*main))));
}

WindowsTrayBackend::WindowsTrayBackend(std::shared_ptr<windows::Win32MainThread> main)
    : FakeBackend(Options{}, main), main_(std::move(main)) {}

int WindowsTrayBackend::run_loop(std::function<void()> on_started) {
  return main_->run_loop(starting(std::move(on_started)));
}

void WindowsTrayBackend::quit_loop(int code) {
  FakeBackend::quit_loop(code);  // the code that exit_code() reports
  main_->quit_loop(code);
}

Result<TrayHandles> WindowsTrayBackend::create_tray(const TraySpec& spec) {
  auto made = windows::create_windows_tray(main_, spec);
  if (!made) return fail(made.error());
  std::lock_guard lock(tray_mutex_);
  // The platform's icon on Windows is the notification-area icon.
  tray_ = Tray{spec, std::static_pointer_cast<platform::WindowsTrayIcon>(made->icon)};
  return std::move(made->handles);
}

std::optional<WindowsTrayBackend::Tray> WindowsTrayBackend::tray() const {
  std::lock_guard lock(tray_mutex_);
  return tray_;
}

FakeBackend::TraySnapshot WindowsTrayBackend::tray_snapshot() const {
  TraySnapshot snapshot;
  const std::optional<Tray> tray = this->tray();
  if (!tray) return snapshot;
  // Menu positions are read in spec order, so spec item i is matched with menu position i. Any
  // missing position fails the whole read, and the snapshot then comes back empty with exists
  // false.
  const auto read = main_->run_and_wait([&]() -> Status {
    snapshot.tooltip = platform::to_utf8(tray->icon->tooltip());
    const HMENU menu = tray->icon->menu();
    for (std::size_t i = 0; i < tray->spec.items.size(); ++i) {
      const auto position = static_cast<UINT>(i);
      const UINT state = ::GetMenuState(menu, position, MF_BYPOSITION);
      wchar_t label[kMenuTextLimit] = {};
      if (state == static_cast<UINT>(-1) ||
          ::GetMenuStringW(menu, position, label, kMenuTextLimit, MF_BYPOSITION) < 0) {
        return fail("the menu has no item " + tray->spec.items[i].id);
      }
      snapshot.items.push_back(TrayItemState{tray->spec.items[i].id, platform::to_utf8(label),
                                             (state & MF_GRAYED) == 0});
    }
    return {};
  });
  if (!read) return TraySnapshot{};
  snapshot.exists = true;
  snapshot.id = tray->spec.id;
  snapshot.icon = tray->spec.icon;
  return snapshot;
}

Status WindowsTrayBackend::click_tray_item(std::string_view item_id) {
  const std::optional<Tray> tray = this->tray();
  if (!tray) return fail("there is no tray");
  for (std::size_t i = 0; i < tray->spec.items.size(); ++i) {
    if (tray->spec.items[i].id != item_id) continue;
    // The menu's command ids are 1, 2, ... in item order.
    const auto command = static_cast<WORD>(i + 1);
    return main_->run_and_wait([&]() -> Status {
      ::SendMessageW(tray->icon->window(), WM_COMMAND, MAKEWPARAM(command, 0), 0);
      return {};
    });
  }
  return fail("the tray has no item " + std::string(item_id));
}

}  // namespace kv::host
