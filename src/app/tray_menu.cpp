/*
 * Handles the tray's menu items and icon clicks. Connect runs on the engine's worker pool with the
 * saved profile. Disconnect stops the connection and refreshes the tray. Quit stops the connection
 * and ends the loop. Failures reach the page through the tray-error event.
 */
#include "app/tray_menu.h"

#include "engine/connection.h"

namespace kv::app {

void on_tray_menu_event(const TrayContext& ctx, std::string_view item_id) {
  if (item_id == "tray_connect") {
    // Nobody waits for the task; its outcome is reported by events.
    ctx.engine->worker_pool->submit([ctx] { connect_from_tray(ctx); });
  } else if (item_id == "tray_disconnect") {
    // A failed stop is reported, and the tray is refreshed either way.
    if (auto stopped = engine::stop_connection(ctx.engine); !stopped) {
      ctx.engine->host->emit(engine::kEventTrayError, stopped.error());
    }
    ctx.engine->host->refresh_tray();
  } else if (item_id == "tray_open") {
    (void)show_main_window(*ctx.desktop);
  } else if (item_id == "tray_quit") {
    (void)engine::stop_connection(ctx.engine);
    // Comes after the connection stop, whose outcome is ignored so that quitting always goes
    // ahead.
    ctx.exit_app(0);
  }
}

void on_tray_icon_event(const TrayContext& ctx, const host::TrayIconEvent& event) {
  if (event.kind == host::TrayIconEvent::Kind::double_click) (void)show_main_window(*ctx.desktop);
}

void connect_from_tray(const TrayContext& ctx) {
  const records::VpnProfile profile = records::current_profile(*ctx.engine->profile);
  std::string error(kNoProfileText);
  if (profile.connection_uri && profile.connection_uri->starts_with("vless://")) {
    auto connected = engine::start_connection(ctx.engine, *profile.connection_uri);
    if (connected) {
      ctx.engine->host->refresh_tray();
      return;
    }
    error = connected.error();
  }
  ctx.engine->host->emit(engine::kEventTrayError, error);
  (void)show_main_window(*ctx.desktop);
}

}  // namespace kv::app
