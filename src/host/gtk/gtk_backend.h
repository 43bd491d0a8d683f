// The Linux desktop backend: GTK 3 windows with a WebKitGTK 4.1 web view each, the page served
// from the embedded asset table on "karvessa://localhost", the StatusNotifier tray through
// libayatana-appindicator, native file dialogs, and the GLib main loop as the main thread.
//
// One instance per user session and application id: a second start of the program asks the
// running one to show its window and ends (see GtkStart::handed_over). So a window hidden to
// the tray on a desktop without a tray is never out of reach: starting the program again
// brings it back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/backend.h"
#include "util/result.h"

namespace kv::host::gtk {

struct GtkOptions {
  // The application id (a D-Bus name such as "com.karvessavpn.desktop"): one running instance
  // per id and session.
  std::string app_id;
  // Where the web view keeps the page's storage (local storage, IndexedDB, cookies) from run to
  // run, and its cache.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Lets WebKitWebDriver drive the windows (webkit_web_context_set_automation_allowed).
  bool automation = false;
  // The page comes from the window's development server (WindowSpec::dev_server, the page's Vite
  // server that scripts/dev runs) instead of the asset table, and the bridge answers that origin
  // instead of the application's own. Debug builds only: a release build never sets it.
  bool dev_server = false;
};

// The program's defaults for an application id: storage under the local application-data
// folder ($XDG_DATA_HOME/<id>/webview), the cache under $XDG_CACHE_HOME/<id>/webview,
// automation when the environment variable KV_AUTOMATION is "1", and in a debug build the
// development server when KV_DEV_SERVER is "1".
GtkOptions default_options(std::string_view app_id);

struct GtkStart {
  // Null when handed_over is true.
  std::shared_ptr<Backend> backend;
  // Another instance of the application runs in this session; it has been asked to show its
  // window, and this process should end quietly (exit code 0).
  bool handed_over = false;
};

// Initialises GTK on the calling thread, which becomes the main thread (run_loop must be called
// on it). Fails when there is no display.
Result<GtkStart> start(const GtkOptions& options);

}  // namespace kv::host::gtk
