#include "shell/program.h"

#include <cstdio>
#include <exception>

#include "engine/connection.h"
#include "engine/singbox_runner.h"
#include "host/app_context.h"
#include "host/components.h"
#include "platform/files.h"
#include "platform/stop_requests.h"
#include "platform/thread_stack.h"
#include "records/profile.h"
#include "records/settings.h"
#include "shell/commands.h"
#include "shell/program_components.h"
#include "shell/secure_store.h"
#include "shell/tray_menu.h"
#include "shell/tray_state.h"
#include "shell/updater_component.h"
#include "util/json_strict.h"
#include "util/product.h"

namespace kv::shell {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The engine's events go to every window; its tray refreshes to this program's tray. The
// application exists only once it is built, so both are bound late.
class ProgramEngineHost final : public engine::EngineHost {
 public:
  ProgramEngineHost(std::shared_ptr<engine::SingboxState> singbox, std::shared_ptr<TrayState> tray)
      : singbox_(std::move(singbox)), tray_(std::move(tray)) {}

  void bind(host::App* app, std::shared_ptr<records::VpnProfileState> profile) {
    std::lock_guard lock(mutex_);
    app_ = app;
    profile_ = std::move(profile);
  }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    host::App* app = bound_app();
    if (app != nullptr) app->emit_all(event, json::to_ordered(payload));
  }

  void refresh_tray() override {
    std::shared_ptr<records::VpnProfileState> profile;
    {
      std::lock_guard lock(mutex_);
      profile = profile_;
    }
    if (profile) shell::refresh_tray(singbox_.get(), *profile, tray_.get());
  }

 private:
  host::App* bound_app() {
    std::lock_guard lock(mutex_);
    return app_;
  }

  std::mutex mutex_;
  host::App* app_ = nullptr;
  std::shared_ptr<records::VpnProfileState> profile_;
  std::shared_ptr<engine::SingboxState> singbox_;
  std::shared_ptr<TrayState> tray_;
};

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
  for (const auto& dir : {dirs.roaming_app_data_dir(), dirs.local_app_data_dir()}) {
    if (dir) (void)platform::create_private_dir(*dir);
  }
}

int run_program(ProgramOptions options) {
  // Before anything else (the web view among them) makes a folder inside them.
  create_data_dirs(*options.dirs);
  auto singbox = std::make_shared<engine::SingboxState>();
  auto tray = std::make_shared<TrayState>();
  auto engine_host = std::make_shared<ProgramEngineHost>(singbox, tray);

  auto engine = std::make_shared<engine::EngineContext>();
  engine->dirs = options.dirs;
  engine->singbox = singbox;
  engine->protection = options.protection;
  engine->host = engine_host;
  engine->locations = options.locations;
  engine->is_elevated = options.is_elevated;
  engine->blocking_pool = std::make_shared<ThreadPool>(2);
  engine->worker_pool = std::make_shared<ThreadPool>(4);
  const CommandServices services{engine, options.autostart};

  host::Builder builder;
  builder.component(make_shell_component(options.locations))
      .component(host::make_dialog_component())
      .component(make_updater_component())
      .component(host::make_process_component())
      .component(make_autostart_component(options.autostart))
      .component(make_secure_store_component(options.dirs, options.protection))
      .manage(singbox)
      .manage(tray);

  builder.setup([&](host::App& app) -> Status {
    auto profile = std::shared_ptr<records::VpnProfileState>(
        records::load_profile(*options.dirs, *options.protection));
    app.manage(profile);
    auto settings =
        std::shared_ptr<records::VpnSettingsState>(records::load_settings(*options.dirs));
    app.manage(settings);
    engine->profile = profile;
    engine->settings = settings;
    engine_host->bind(&app, profile);

    (void)engine::ensure_wintun_dll(options.locations);
    engine_host->refresh_tray();
    const TrayContext tray_ctx{engine, tray, &app.desktop(), [&app](int code) { app.exit(code); }};
    auto presence = std::make_shared<TrayPresence>();
    if (auto window = app.window(kMainWindowLabel)) {
      hide_main_window_on_close(window, presence,
                                [tray_ctx] { on_tray_menu_event(tray_ctx, "tray_quit"); });
    }
    auto shown = create_tray(app, tray_ctx);
    if (!shown) return fail(shown.error());
    presence->shown = *shown;
    if (auto applied = records::apply_autostart(*options.autostart, *settings); !applied)
      return applied;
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
      context = host::build_app_context(*options.assets);
      if (context) grant_secure_store(context->acl);
      if (context && options.adjust_context) options.adjust_context(*context);
    } catch (const std::exception& ex) {
      context = fail(ex.what());
    } catch (...) {
      context = fail("unknown exception");
    }
  });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().c_str());
    return kStartupFailureExitCode;
  }
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 context.error().c_str());
    return kStartupFailureExitCode;
  }

  auto app = builder.build(std::move(*context), options.backend, options.args);
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    return kStartupFailureExitCode;
  }
  if (options.on_built) options.on_built(**app);

  // SIGTERM, SIGINT, SIGHUP (or the session's end on Windows) take the tray's quit path: the
  // loop ends, the exit event stops sing-box, then the program ends with 0. The watch ends
  // before the application does.
  host::App* running = app->get();
  auto stop_requests = platform::watch_stop_requests([running] { running->exit(0); });
  if (!stop_requests) {
    std::fprintf(stderr, "stop requests are not watched: %s\n", stop_requests.error().c_str());
  }

  auto code = (*app)->run([singbox](host::App&, const host::RunEvent& event) {
    if (event.kind != host::RunEvent::Kind::exit) return;
    engine::stop_for_exit(*singbox);
  });
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return kStartupFailureExitCode;
  }
  engine_host->bind(nullptr, nullptr);
  if (stop_requests) stop_requests->reset();
  return *code;
}

}  // namespace kv::shell
