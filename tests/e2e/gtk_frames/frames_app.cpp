// A small program on the real GTK backend for the frames test: window "main" shows the frames
// page (tests/fixtures/web-frames), whose iframes try to reach the native side. Every call that
// reaches the dispatcher is printed and answered with null:
//   READY                    the window exists
//   CALL <command> <args>    a call reached the program (args as compact JSON)
//   EXIT <code>              the exit event
// SIGTERM ends it through the application's exit.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "app/product_context.h"
#include "host/app.h"
#include "host/assets.h"
#include "host/gtk/gtk_backend.h"
#include "util/json_strict.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool dispatch(kv::host::Invocation call, kv::host::ResponderPtr responder) {
  say("CALL " + call.command + " " + kv::json::dump_compact(call.args.value));
  responder->resolve(nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto started = kv::host::gtk::start(kv::host::gtk::default_options("com.karvessavpn.frames"));
  if (!started || started->handed_over) {
    std::fprintf(stderr, "frames: %s\n",
                 started ? "another instance runs" : started.error().c_str());
    return 101;
  }
  auto context = kv::app::build_app_context(kv::host::embedded_assets());
  if (!context) {
    std::fprintf(stderr, "frames: %s\n", context.error().c_str());
    return 101;
  }
  kv::host::Builder builder;
  builder.invoke_handler(dispatch);
  auto app = builder.build(std::move(*context), started->backend, {argv, argv + argc});
  if (!app) {
    std::fprintf(stderr, "frames: %s\n", app.error().c_str());
    return 101;
  }
  kv::host::App* handle = app->get();
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        static_cast<kv::host::App*>(data)->exit(0);
        return G_SOURCE_REMOVE;
      },
      handle);
  auto code = handle->run([](kv::host::App&, const kv::host::RunEvent& event) {
    if (event.kind == kv::host::RunEvent::Kind::ready) say("READY");
    if (event.kind == kv::host::RunEvent::Kind::exit)
      say("EXIT " + std::to_string(event.exit_code));
  });
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 101;
  }
  return *code;
}
