#include "app/tray_state.h"

#include <utility>

#include "util/product.h"
#include "util/utf8.h"

namespace kv::app {
namespace {

// The first `limit` code points of `text`, decoded first so that a cut never falls inside a
// character and invalid bytes come out as U+FFFD.
std::string first_code_points(std::string_view text, std::size_t limit) {
  std::u32string code_points = utf8::decode(text);
  if (code_points.size() > limit) code_points.resize(limit);
  return utf8::encode(code_points);
}

// The handle in the slot, copied out under its lock; nothing when the slot is poisoned.
template <class Handle>
std::shared_ptr<Handle> handle_in(Guarded<std::shared_ptr<Handle>>& slot) {
  return slot.copy().value_or(nullptr);
}

}  // namespace

std::string tray_status_text(bool running, bool kill_switch_active,
                             std::string_view profile_label) {
  std::string text(kProductName);
  text += " \u2014 ";
  if (kill_switch_active) {
    text += "интернет заблокирован";
  } else if (!running) {
    text += "отключено";
  } else if (!profile_label.empty()) {
    text += first_code_points(profile_label, kTrayLabelLimit);
  } else {
    text += "подключено";
  }
  return text;
}

namespace {

// The body of refresh_tray, on the tray's main thread.
void apply_connection_state(engine::SingboxState* singbox, records::VpnProfileState& profile,
                            TrayState* tray) {
  const bool running = singbox != nullptr && engine::is_singbox_running(*singbox);
  const bool kill_switch_active = singbox != nullptr && engine::is_kill_switch_active(*singbox);
  const std::string label =
      first_code_points(records::current_profile(profile).profile_label, kTrayLabelLimit);
  const std::string text = tray_status_text(running, kill_switch_active, label);
  if (tray == nullptr) return;

  // Each handle is copied out and its lock released before the call: off the main thread the
  // call waits for it, and a task there may be refreshing the tray.
  if (auto icon = handle_in(tray->tray_icon)) static_cast<void>(icon->set_tooltip(text));
  if (auto item = handle_in(tray->connect_item)) static_cast<void>(item->set_enabled(!running));
  if (auto item = handle_in(tray->disconnect_item)) static_cast<void>(item->set_enabled(running));
}

}  // namespace

void refresh_tray(engine::SingboxState* singbox, records::VpnProfileState& profile,
                  TrayState* tray) {
  host::MainThread* main = tray != nullptr ? tray->main_thread.copy().value_or(nullptr) : nullptr;
  if (main == nullptr) return apply_connection_state(singbox, profile, tray);
  // A stopped main thread runs nothing more: the program is ending.
  static_cast<void>(main->run_and_wait([&]() -> Status {
    apply_connection_state(singbox, profile, tray);
    return {};
  }));
}

void remove_tray_icon(TrayState& tray) {
  if (auto icon = handle_in(tray.tray_icon)) static_cast<void>(icon->remove());
}

Status show_main_window(host::Desktop& desktop) {
  std::shared_ptr<host::Window> window = desktop.window(kMainWindowLabel);
  if (!window) return {};
  if (auto shown = window->show(); !shown) return shown;
  if (auto restored = window->unminimize(); !restored) return restored;
  return window->set_focus();
}

}  // namespace kv::app
