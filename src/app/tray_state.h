// The tray: its icon and the two menu items whose state follows the connection, the tooltip
// text, and bringing the main window to the front.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/singbox_state.h"
#include "host/desktop.h"
#include "records/profile.h"
#include "util/guarded.h"
#include "util/product.h"
#include "util/result.h"

namespace kv::app {

// The longest profile label shown in the tooltip, in code points.
inline constexpr std::size_t kTrayLabelLimit = 32;

// Filled in once the tray has been built; empty until then (and for good where there is none).
struct TrayState {
  Guarded<std::shared_ptr<host::TrayIcon>> tray_icon;
  Guarded<std::shared_ptr<host::MenuItem>> connect_item;
  Guarded<std::shared_ptr<host::MenuItem>> disconnect_item;
  // The thread that the icon and items belong to (the desktop's main thread, which outlives
  // them), set with them.
  Guarded<host::MainThread*> main_thread;
};

// "Karvessa VPN — <state>": the blocked internet while the kill switch is active, otherwise
// "disconnected" while nothing runs, otherwise the profile label (its first kTrayLabelLimit code
// points, invalid UTF-8 replaced) or "connected" when the label is empty.
std::string tray_status_text(bool running, bool kill_switch_active, std::string_view profile_label);

// Sets the tooltip and enables "connect" exactly when nothing runs and "disconnect" exactly when
// something does. Never fails: a missing or poisoned slot is skipped, a failed call ignored.
// Any thread may call it, the main thread included. A null `singbox` counts as not running.
//
// The state is read and all three are set in one task on the tray's main thread (waited for
// from other threads; no lock is held meanwhile). Refreshes from several threads thus never
// interleave, and the last one to run read the newest state: a refresh that read a state before
// a change cannot land after the refresh that follows the change. Without a main thread in
// `tray` the calls are made from the calling thread.
void refresh_tray(engine::SingboxState* singbox, records::VpnProfileState& profile,
                  TrayState* tray);

// Takes the tray icon off the desktop for good (host::TrayIcon::remove), before the process ends
// without its clean-up; waits for the main thread. Nothing when there is no icon.
void remove_tray_icon(TrayState& tray);

// Shows, restores and focuses the main window, stopping at the first failure. Succeeds doing
// nothing when there is no main window.
Status show_main_window(host::Desktop& desktop);

}  // namespace kv::app
