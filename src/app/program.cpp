#include "app/program.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/commands.h"
#include "app/product_context.h"
#include "app/program_components.h"
#include "app/secure_store.h"
#include "app/tray_menu.h"
#include "app/tray_state.h"
#include "app/updater_component.h"
#include "engine/connection.h"
#include "engine/singbox_runner.h"
#include "engine/singbox_state.h"
#include "host/components.h"
#include "platform/files.h"
#include "platform/stop_requests.h"
#include "platform/thread_stack.h"
#include "records/profile.h"
#include "records/settings.h"
#include "util/json_strict.h"
#include "util/product.h"

namespace kv::app {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The engine's events go to every window; its tray refreshes go to this program's tray. The
// application's command dispatcher needs the engine, so the application is built after it and
// becomes the events' receiver once it exists (nothing emits before its loop runs).
class ProgramEngineHost final : public engine::EngineHost {
 public:
  ProgramEngineHost(std::shared_ptr<engine::SingboxState> singbox,
                    std::shared_ptr<records::VpnProfileState> profile,
                    std::shared_ptr<TrayState> tray)
      : singbox_(std::move(singbox)), profile_(std::move(profile)), tray_(std::move(tray)) {}

  void set_receiver(host::App* app) {
    std::lock_guard lock(mutex_);
    app_ = app;
  }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    host::App* app = receiver();
    if (app != nullptr) app->emit_all(event, json::to_ordered(payload));
  }

  void refresh_tray() override { app::refresh_tray(singbox_.get(), *profile_, tray_.get()); }

 private:
  host::App* receiver() {
    std::lock_guard lock(mutex_);
    return app_;
  }

  std::mutex mutex_;
  host::App* app_ = nullptr;
  const std::shared_ptr<engine::SingboxState> singbox_;
  const std::shared_ptr<records::VpnProfileState> profile_;
  const std::shared_ptr<TrayState> tray_;
};

// The user's records, read before anything is built from them.
struct Records {
  std::shared_ptr<records::VpnProfileState> profile;
  std::shared_ptr<records::VpnSettingsState> settings;
};

Records load_records(const ProgramOptions& options) {
  return {std::shared_ptr<records::VpnProfileState>(
              records::load_profile(*options.dirs, *options.protection)),
          std::shared_ptr<records::VpnSettingsState>(records::load_settings(*options.dirs))};
}

std::shared_ptr<engine::EngineContext> make_engine(const ProgramOptions& options,
                                                   const Records& loaded,
                                                   std::shared_ptr<engine::SingboxState> singbox,
                                                   std::shared_ptr<engine::EngineHost> host) {
  auto engine = std::make_shared<engine::EngineContext>();
  engine->dirs = options.dirs;
  engine->singbox = std::move(singbox);
  engine->settings = loaded.settings;
  engine->profile = loaded.profile;
  engine->protection = options.protection;
  engine->host = std::move(host);
  engine->locations = options.locations;
  engine->is_elevated = options.is_elevated;
  engine->blocking_pool = std::make_shared<ThreadPool>(2);
  engine->worker_pool = std::make_shared<ThreadPool>(4);
  return engine;
}

// Whether the tray icon is on screen; known once the tray is made (set-up, main thread) and
// read by the window's close handler (main thread).
struct TrayPresence {
  bool shown = false;
};

// A close request hides the window: the tray brings it back. Where no tray icon is shown
// there would be no way back to a hidden window, so the close quits the program as the tray's
// quit item does (disconnect, then the exit event stops what is left).
void hide_main_window_on_close(const std::shared_ptr<host::Window>& window,
                               std::shared_ptr<const TrayPresence> tray,
                               std::function<void()> quit) {
  std::weak_ptr<host::Window> weak = window;
  window->on_event([weak, tray, quit](host::WindowEvent& event) {
    if (event.kind != host::WindowEvent::Kind::close_requested) return;
    event.prevent_close();
    if (!tray->shown) {
      quit();
      return;
    }
    if (auto w = weak.lock()) (void)w->hide();
  });
}

// Makes the tray; gives whether its icon is shown.
Result<bool> create_tray(host::App& app, const TrayContext& tray_ctx) {
  const host::RgbaImage& icon = app.context().default_window_icon;
  if (icon.rgba.empty()) return fail("Application icon missing");
  host::TraySpec spec;
  spec.id = std::string(kTrayIconId);
  spec.icon = icon;
  spec.tooltip = std::string(kProductName);
  for (const TrayItem& item : kTrayItems)
    spec.items.push_back({std::string(item.id), std::string(item.label)});
  spec.on_menu = [tray_ctx](std::string_view id) { on_tray_menu_event(tray_ctx, id); };
  spec.on_icon_event = [tray_ctx](const host::TrayIconEvent& event) {
    on_tray_icon_event(tray_ctx, event);
  };
  spec.activate_item = "tray_open";
  auto handles = app.create_tray(std::move(spec));
  if (!handles) return fail(handles.error());
  TrayState& tray = *tray_ctx.tray;
  tray.tray_icon.with([&](auto& slot) { slot = handles->icon; });
  tray.connect_item.with([&](auto& slot) { slot = handles->items.at("tray_connect"); });
  tray.disconnect_item.with([&](auto& slot) { slot = handles->items.at("tray_disconnect"); });
  tray.main_thread.with([&](auto& slot) { slot = &app.desktop().main_thread(); });
  tray_ctx.engine->host->refresh_tray();
  return handles->shown;
}

}  // namespace

void hide_main_window_if_minimized(host::App& app) {
  for (const std::string& arg : app.args()) {
    if (arg != kMinimizedArg) continue;
    if (auto window = app.window(kMainWindowLabel)) (void)window->hide();
    return;
  }
}

void create_data_dirs(const platform::AppDirs& dirs) {
  const Result<std::filesystem::path> local = dirs.local_app_data_dir();
  const Result<std::filesystem::path> cache = dirs.cache_app_data_dir();
  for (const auto& dir : {dirs.roaming_app_data_dir(), local, cache}) {
    if (dir) (void)platform::create_private_dir(*dir);
  }
  (void)engine::singbox_data_dir(dirs);
  // The web view's folders are made by the backend that shows a web view; one left open by an
  // earlier version is tightened here, by every program.
  for (const auto& dir : {local, cache}) {
    if (!dir) continue;
    const std::filesystem::path webview = *dir / kWebviewFolderName;
    std::error_code ec;
    if (std::filesystem::is_directory(webview, ec)) (void)platform::create_private_dir(webview);
  }
}

namespace {

// The application around a complete engine: its components, states, set-up hook and command
// dispatcher, on the context built on a thread of its own. The error is the start-up message.
Result<std::unique_ptr<host::App>> make_app(const ProgramOptions& options,
                                            const std::shared_ptr<engine::EngineContext>& engine,
                                            const Records& loaded,
                                            const std::shared_ptr<TrayState>& tray) {
  const CommandServices services{engine, options.autostart};
  host::Builder builder;
  builder.component(make_sidecar_component(options.locations, options.dirs))
      .component(host::make_dialog_component())
      .component(make_updater_component())
      .component(host::make_process_component())
      .component(make_autostart_component(options.autostart))
      .component(make_secure_store_component(options.dirs, options.protection))
      .manage(engine->singbox)
      .manage(tray)
      .manage(loaded.profile)
      .manage(loaded.settings);

  builder.setup([engine, tray, settings = loaded.settings, locations = options.locations,
                 autostart = options.autostart](host::App& app) -> Status {
    (void)engine::ensure_tun_driver_library(locations);
    engine->host->refresh_tray();
    const TrayContext tray_ctx{engine, tray, &app.desktop(), [&app](int code) { app.exit(code); }};
    auto presence = std::make_shared<TrayPresence>();
    if (auto window = app.window(kMainWindowLabel)) {
      hide_main_window_on_close(window, presence,
                                [tray_ctx] { on_tray_menu_event(tray_ctx, "tray_quit"); });
    }
    auto shown = create_tray(app, tray_ctx);
    if (!shown) return fail(shown.error());
    presence->shown = *shown;
    if (auto applied = records::apply_autostart(*autostart, *settings); !applied) return applied;
    // A hidden window could not be brought back without a tray icon.
    if (*shown) hide_main_window_if_minimized(app);
    return {};
  });

  builder.invoke_handler([services](host::Invocation call, host::ResponderPtr responder) {
    CommandCall command{call.command, std::move(call.args), call.raw_args.has_value()};
    return invoke_handler(services, command, [responder](Reply reply) {
      if (reply) {
        responder->resolve(*reply);
      } else {
        responder->reject(reply.error());
      }
    });
  });

  // The application context is built on a thread of its own with a large stack.
  Result<host::AppContext> context = fail("the application context was not built");
  // Nothing may escape that thread: an exception there would abort the process with the
  // runtime's own exit code instead of the start-up failure's.
  auto thread = platform::run_with_stack(kContextThreadStack, [&] {
    try {
      context = build_app_context(*options.assets);
      if (context && options.adjust_context) options.adjust_context(*context);
    } catch (const std::exception& ex) {
      context = fail(ex.what());
    } catch (...) {
      context = fail("unknown exception");
    }
  });
  if (!thread) return fail("unable to create thread with 8MiB stack: " + thread.error());
  if (!context) {
    return fail("the generated application context failed during its creation: " + context.error());
  }
  auto app = builder.build(std::move(*context), options.backend, options.args);
  if (!app) return fail("error while running the application: " + app.error());
  return app;
}

}  // namespace

int run_program(ProgramOptions options) {
  // Before anything else (the web view among them) makes a folder inside them.
  create_data_dirs(*options.dirs);
  // The records first, then the engine complete, then the application around it.
  const Records loaded = load_records(options);
  auto singbox = std::make_shared<engine::SingboxState>();
  auto tray = std::make_shared<TrayState>();
  auto engine_host = std::make_shared<ProgramEngineHost>(singbox, loaded.profile, tray);
  auto engine = make_engine(options, loaded, singbox, engine_host);
  auto app = make_app(options, engine, loaded, tray);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return kStartupFailureExitCode;
  }
  engine_host->set_receiver(app->get());
  if (options.on_built) options.on_built(**app);

  // SIGTERM, SIGINT, SIGHUP (or the session's end on Windows) take the tray's quit path: the
  // loop ends, the exit event stops sing-box, then the program ends with 0. The watch ends
  // before the application does.
  host::App* running = app->get();
  auto stop_requests = platform::watch_stop_requests([running] { running->exit(0); });
  if (!stop_requests) {
    std::fprintf(stderr, "stop requests are not watched: %s\n", stop_requests.error().c_str());
  }

  auto code = (*app)->run(
      [singbox, protection = options.protection](host::App&, const host::RunEvent& event) {
        if (event.kind != host::RunEvent::Kind::exit) return;
        engine::stop_for_exit(*singbox);
        // A save or a page's call still waiting for the key store gives up, so that no worker the
        // exit joins is held up by it.
        protection->stop_waiting();
      });
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return kStartupFailureExitCode;
  }
  engine_host->set_receiver(nullptr);
  if (stop_requests) stop_requests->reset();
  return *code;
}

}  // namespace kv::app
