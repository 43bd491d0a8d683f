// A small program on the real GTK backend for the smoke test: window "main" from the program's
// configuration showing the smoke page (tests/fixtures/web-smoke), a tray with two items, a close
// request that hides the window, and two commands for the page. It prints one line per thing
// the test waits for:
//   READY                    the window exists and the set-up has run
//   REPORT <what> <json>     the page reported something (smoke_report)
//   CLOSE_PREVENTED          a close request hid the window
//   HANDED_OVER              another instance runs; this one asked it to show its window
//   EXIT <code>              the exit event
// SIGTERM ends it through the application's exit, like the tray's quit item.
#include <glib-unix.h>
#include <glib.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/product_context.h"
#include "host/app.h"
#include "host/assets.h"
#include "host/gtk/gtk_backend.h"
#include "util/json_strict.h"

namespace {

using kv::host::App;
using ojson = nlohmann::ordered_json;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool dispatch(kv::host::Invocation call, kv::host::ResponderPtr responder) {
  const ojson& args = call.args.value;
  if (call.command == "smoke_echo") {
    // Answered from another thread: the reply has to find its way to the main thread.
    std::thread([responder, text = args.value("text", std::string())] {
      responder->resolve(ojson{{"echo", text}});
    }).detach();
    return true;
  }
  if (call.command == "smoke_report") {
    const std::string what = args.value("what", std::string("?"));
    say("REPORT " + what + " " + kv::json::dump_compact(args.value("value", ojson())));
    if (what == "listening") {
      App* app = call.app;
      std::thread([app] { app->emit_all("smoke-event", ojson{{"n", 1}}); }).detach();
    }
    responder->resolve(nullptr);
    return true;
  }
  return false;
}

kv::Status setup(App& app) {
  auto window = app.window("main");
  if (!window) return kv::fail("no main window");
  window->on_event([window](kv::host::WindowEvent& event) {
    if (event.kind != kv::host::WindowEvent::Kind::close_requested) return;
    event.prevent_close();
    static_cast<void>(window->hide());
    say("CLOSE_PREVENTED");
  });

  kv::host::TraySpec tray;
  tray.id = "karvessa-smoke-tray";
  tray.icon = app.context().default_window_icon;
  tray.tooltip = "Karvessa VPN";
  tray.items = {{"tray_open", "Открыть"}, {"tray_quit", "Выход"}};
  tray.activate_item = "tray_open";
  tray.on_menu = [&app](std::string_view id) {
    if (id == "tray_open") static_cast<void>(app.window("main")->show());
    if (id == "tray_quit") app.exit(0);
  };
  auto handles = app.create_tray(std::move(tray));
  if (!handles) return kv::fail(handles.error());
  auto icon = handles->icon;
  return icon->set_tooltip("Karvessa VPN — отключено");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string app_id = argc > 1 ? argv[1] : "com.karvessavpn.desktop.smoke";
  auto started = kv::host::gtk::start(kv::host::gtk::default_options(app_id));
  if (!started) {
    std::fprintf(stderr, "smoke: %s\n", started.error().c_str());
    return 101;
  }
  if (started->handed_over) {
    say("HANDED_OVER");
    return 0;
  }
  auto context = kv::app::build_app_context(kv::host::embedded_assets());
  if (!context) {
    std::fprintf(stderr, "smoke: %s\n", context.error().c_str());
    return 101;
  }
  // The test's own page server stands in for the development server (whose port is fixed).
  if (const char* port = std::getenv("KV_SMOKE_DEV_PORT")) {
    const std::string_view text(port);
    std::from_chars(text.data(), text.data() + text.size(), context->build.dev_server.port);
  }
  kv::host::Builder builder;
  builder.setup(setup).invoke_handler(dispatch);
  auto app = builder.build(std::move(*context), started->backend, {argv, argv + argc});
  if (!app) {
    std::fprintf(stderr, "smoke: %s\n", app.error().c_str());
    return 101;
  }
  App* handle = app->get();
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        static_cast<App*>(data)->exit(0);
        return G_SOURCE_REMOVE;
      },
      handle);
  auto code = handle->run([](App&, const kv::host::RunEvent& event) {
    if (event.kind == kv::host::RunEvent::Kind::ready) say("READY");
    if (event.kind == kv::host::RunEvent::Kind::exit) {
      say("EXIT " + std::to_string(event.exit_code));
    }
  });
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 101;
  }
  return *code;
}
