// The tray's menu and icon handlers, and the reconnect with the saved profile that the
// "connect" item starts.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "app/tray_state.h"
#include "engine/engine_context.h"
#include "host/backend.h"
#include "host/desktop.h"

namespace kv::app {

struct TrayItem {
  std::string_view id;
  std::string_view label;
};

// The menu, in order; no separators.
inline constexpr std::array<TrayItem, 4> kTrayItems = {{{"tray_connect", "Подключить"},
                                                        {"tray_disconnect", "Отключить"},
                                                        {"tray_open", "Открыть"},
                                                        {"tray_quit", "Выход"}}};
inline constexpr std::string_view kTrayIconId = "main-tray";
inline constexpr std::string_view kNoProfileText =
    "No vless profile saved. Open app and set connection URI.";

// What the tray handlers work with.
struct TrayContext {
  std::shared_ptr<engine::EngineContext> engine;
  std::shared_ptr<TrayState> tray;
  host::Desktop* desktop = nullptr;
  // Ends the event loop with the code (the exit event follows).
  std::function<void(int)> exit_app;
};

// The menu handler: acts on the item id, compared exactly. Runs on the main thread.
void on_tray_menu_event(const TrayContext& ctx, std::string_view item_id);

// A left double click shows the main window; every other event is ignored.
void on_tray_icon_event(const TrayContext& ctx, const host::TrayIconEvent& event);

// Reconnects with the saved profile; a missing profile or a failed connect is reported with
// `tray-error` and shows the window. Runs on a worker.
void connect_from_tray(const TrayContext& ctx);

}  // namespace kv::app
