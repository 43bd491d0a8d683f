/*
 * Brings up the GTK backend and holds what its windows share. start checks the application id,
 * initialises GTK and claims the id on the session bus; when another instance already holds it,
 * start returns no backend. The first create_window builds one shared WebKit context that serves
 * the page's scheme from the asset table and keeps storage under the option folders. Windows and
 * trays live in containers guarded by mutex_, and window_order_ keeps creation order so
 * first_window finds the oldest window still present. run_loop runs the GLib loop until quit_loop,
 * whose first code wins, posts its quit through the main-thread queue.
 */
#include "host/gtk/gtk_backend.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/bridge.h"
#include "host/gtk/gtk_internal.h"
#include "platform/app_dirs.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/product.h"

namespace kv::host::gtk {
namespace {

// A folder of this program for files that only live while it runs (the tray icon).
std::filesystem::path runtime_dir(const std::string& app_id) {
  // Only an absolute XDG_RUNTIME_DIR is used, as <runtime>/<id>; an unset or relative value falls
  // back to <user cache>/<id>/runtime, so app id a.b gives <cache>/a.b/runtime.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / app_id;
  return std::filesystem::path(g_get_user_cache_dir()) / app_id / "runtime";
}

}  // namespace

GtkOptions default_options(std::string_view app_id) {
  GtkOptions options;
  options.app_id = std::string(app_id);
  // The platform helpers come first and GLib's XDG folders are the fallback when they give
  // nothing; both storage and cache paths end in <id>/<webview folder>.
  const std::filesystem::path data_home =
      platform::user_data_base_dir().value_or(std::filesystem::path(g_get_user_data_dir()));
  const std::filesystem::path cache_home =
      platform::user_cache_base_dir().value_or(std::filesystem::path(g_get_user_cache_dir()));
  options.data_dir = data_home / options.app_id / kWebviewFolderName;
  options.cache_dir = cache_home / options.app_id / kWebviewFolderName;
  const char* automation = std::getenv("KV_AUTOMATION");
  // Only the exact value "1" turns automation on; "true", "yes" or an empty value leave it off.
  options.automation = automation != nullptr && std::string_view(automation) == "1";
#ifndef NDEBUG
  // Compiled out of release builds, so dev_server stays false there whatever the environment
  // holds.
  const char* dev_server = std::getenv("KV_DEV_SERVER");
  options.dev_server = dev_server != nullptr && std::string_view(dev_server) == "1";
#endif
  return options;
}

Result<GtkStart> start(const GtkOptions& options) {
  // Checked before GTK starts, since claim_single_instance passes the same id to
  // g_application_new.
  if (!g_application_id_is_valid(options.app_id.c_str())) {
    return fail("not a valid application id: " + options.app_id);
  }
  // gtk_init_check returns FALSE when there is no display instead of ending the process.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  auto backend = std::make_shared<GtkBackend>(options);
  // On a hand-over the new backend is released here, which unrefs its application and main loop
  // before the caller sees a null backend.
  if (!backend->claim_single_instance()) return GtkStart{nullptr, true};
  return GtkStart{std::move(backend), false};
}

// The loop is only created here; it first runs in run_loop, and nothing is shown before
// create_window.
GtkBackend::GtkBackend(GtkOptions options)
    : options_(std::move(options)), dialogs_(*this), loop_(g_main_loop_new(nullptr, FALSE)) {}

GtkBackend::~GtkBackend() {
  // Windows and trays are swapped out under the lock, so their destruction below runs without
  // mutex_ held.
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows;
  std::vector<std::unique_ptr<GtkTray>> trays;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
    trays.swap(trays_);
  }
  // A window's handlers may hold the window itself; without them it goes with this backend.
  for (auto& [label, window] : windows) window->drop_handlers();
  // Windows and trays are destroyed before the web context and application they use are unreffed,
  // and the loop goes last.
  windows.clear();
  trays.clear();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (application_ != nullptr) g_object_unref(application_);
  g_main_loop_unref(loop_);
}

bool GtkBackend::claim_single_instance() {
  // The activate handler is connected before registration, so it is in place by the time a later
  // start asks this primary instance to activate.
  application_ = g_application_new(options_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  connect(application_, "activate", &GtkBackend::on_activate, this);
  GError* error = nullptr;
  // Registration fails when there is no session bus; this start then counts as the primary
  // instance.
  if (g_application_register(application_, nullptr, &error) == FALSE) {
    // No session bus: every start runs on its own.
    std::fprintf(stderr, "karvessa host: running without the single-instance check: %s\n",
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return true;
  }
  // The primary instance owns the name and carries on; a remote one forwards activate to the
  // primary instead.
  if (g_application_get_is_remote(application_) == FALSE) return true;
  g_application_activate(application_);
  // Flushed synchronously so the activate call has gone out to the primary before this process
  // ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application_)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return false;
}

// A second start of the program: bring the window back.
void GtkBackend::on_activate(GApplication*, gpointer self) {
  // With no window yet there is nothing to bring back; the results of show, unminimize and focus
  // are ignored.
  auto window = static_cast<GtkBackend*>(self)->first_window();
  if (!window) return;
  static_cast<void>(window->show());
  static_cast<void>(window->unminimize());
  static_cast<void>(window->set_focus());
}

std::shared_ptr<Window> GtkBackend::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The transparent std::less<> comparator looks up the string_view directly; an unknown label
  // gives null.
  auto found = windows_.find(label);
  if (found == windows_.end()) return nullptr;
  return found->second;
}

std::shared_ptr<GtkWebWindow> GtkBackend::first_window() {
  std::lock_guard lock(mutex_);
  // window_order_ is never trimmed, so labels of forgotten windows are skipped: with order [a, b]
  // and a forgotten, b is returned.
  for (const std::string& label : window_order_) {
    if (auto found = windows_.find(label); found != windows_.end()) return found->second;
  }
  return nullptr;
}

void GtkBackend::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  // An unknown label is ignored.
  if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

Status GtkBackend::prepare_web_context(const AssetTable* assets) {
  // Only the first call builds the context; later calls succeed whatever asset table they pass,
  // null included.
  if (web_context_ != nullptr) return {};
  if (assets == nullptr) return fail("there is no page to show: the asset table is missing");
  assets_ = assets;
  // The web view keeps the page's storage (the sign-in record among it) here: the folders of
  // this program are the user's alone, the one that holds each as well.
  for (const std::filesystem::path& dir : {options_.data_dir, options_.cache_dir}) {
    (void)platform::create_private_dir(dir.parent_path());
    (void)platform::create_private_dir(dir);
  }
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", options_.data_dir.c_str(),
                                      "base-cache-directory", options_.cache_dir.c_str(), nullptr);
  // The context is created from the data manager and the local reference is dropped right after.
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kAppScheme);
  // No destroy notify is given; the handler's data is this backend, whose destructor unrefs the
  // context.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(),
                                         &GtkBackend::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // The scheme is registered as secure and as CORS-enabled in the context's security manager.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Only with automation on is WebDriver allowed and the session hook connected.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    connect(web_context_, "automation-started", &GtkBackend::on_automation_started, this);
  }
  return {};
}

// Answers the page's requests to "karvessa://localhost/..." from the asset table, decompressed,
// with its content type and no security policy of its own.
void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> served;
  // Addresses off the application's origin, or requests that come before assets_ is set, end as
  // not found; a request with no path is served as "/".
  if (uri != nullptr && is_app_origin(uri) && backend->assets_ != nullptr) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    served = backend->assets_->serve(path != nullptr ? path : "/");
  }
  if (!served) {
    // The error carries the requested address, or an empty text when WebKit gave none.
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The size is taken from the body; the stream holds its own reference to the bytes, so the local
  // bytes and stream references are dropped once the response holds them.
  const auto size = static_cast<gint64>(served->body.size());
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  // The automation session reports the application id as the program's name.
  webkit_application_info_set_name(info, static_cast<GtkBackend*>(self)->options_.app_id.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  connect(session, "create-web-view", &GtkBackend::on_automation_create_view, self);
}

// A WebDriver session drives the program's own window.
WebKitWebView* GtkBackend::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // Before any window exists the session gets null.
  auto window = static_cast<GtkBackend*>(self)->first_window();
  return window ? window->view() : nullptr;
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(const WindowSpec& spec,
                                                          std::shared_ptr<PageHost> host) {
  // This fails only while no context exists yet and spec.assets is null.
  if (auto prepared = prepare_web_context(spec.assets); !prepared) return fail(prepared.error());
  // The one origin whose pages get the bridge: the application's own, or in a development build
  // started for it, the development server's.
  std::string page_origin(kAppOrigin);
  if (options_.dev_server && spec.dev_server != nullptr) {
    const ServerUrl& dev = *spec.dev_server;
    page_origin = dev.scheme + "://" + dev.host + ":" + std::to_string(dev.port);
  }
  auto window = std::make_shared<GtkWebWindow>(*this, spec, std::move(host), page_origin);
  // A window that fails to build is not registered.
  if (auto created = window->create(web_context_, options_.automation); !created) {
    return fail(created.error());
  }
  std::lock_guard lock(mutex_);
  // insert_or_assign replaces a window with the same label, and window_order_ then holds that
  // label twice.
  windows_.insert_or_assign(spec.config.label, window);
  window_order_.push_back(spec.config.label);
  return std::static_pointer_cast<Window>(window);
}

void GtkBackend::post_to_page(std::string_view window_label, const PageMessage& message) {
  std::shared_ptr<GtkWebWindow> target;
  {
    std::lock_guard lock(mutex_);
    // An unknown label drops the message; the script runs after the lock is released.
    auto found = windows_.find(window_label);
    if (found == windows_.end()) return;
    target = found->second;
  }
  target->run_script(render_page_script(message));
}

int GtkBackend::run_loop(std::function<void()> on_started) {
  // on_started is queued before the loop starts and runs from the queue once the loop is running.
  main_.post(std::move(on_started));
  g_main_loop_run(loop_);
  // After the loop ends, stop runs what is still queued and makes later posts fail.
  main_.stop();
  std::lock_guard lock(mutex_);
  // 0 when quit_loop was never called.
  return exit_code_.value_or(0);
}

void GtkBackend::quit_loop(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: quit_loop(2) followed by quit_loop(0) exits with 2.
    if (!exit_code_) exit_code_ = code;
  }
  // Carried out inside the loop, so a quit asked for before the loop runs is not lost.
  GMainLoop* loop = loop_;
  main_.post([loop] { g_main_loop_quit(loop); });
}

Result<TrayHandles> GtkBackend::create_tray(const TraySpec& spec) {
  auto tray = std::make_unique<GtkTray>(*this, spec);
  // The tray's icon files go under <runtime dir>/tray.
  auto handles = tray->create(runtime_dir(options_.app_id) / "tray");
  if (!handles) return fail(handles.error());
  std::lock_guard lock(mutex_);
  // A tray that failed to build is not kept.
  trays_.push_back(std::move(tray));
  return handles;
}

Status GtkBackend::open_uri(std::string_view uri) {
  const std::string link(uri);
  // The launch runs on the main thread, and this call returns the Status the task gives.
  return main_.run_and_wait([&]() -> Status {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error) != FALSE) return {};
    std::string text = "cannot open " + link;
    // GLib's message is appended when it supplied one.
    if (error != nullptr) text += ": " + std::string(error->message);
    g_clear_error(&error);
    return fail(std::move(text));
  });
}

Status GtkBackend::restart_process(const std::vector<std::string>& args) {
  auto program = platform::current_executable_path();
  if (!program) return fail(program.error());
  // Let go of the application id first, or the new start would find this process holding it
  // and hand over to it.
  if (application_ != nullptr) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(application_)) {
      // Asks the bus daemon to release the name, with a 2000 ms timeout; the reply is dropped and
      // errors are not checked, so the restart goes on either way.
      GVariant* released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", options_.app_id.c_str()), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (released != nullptr) g_variant_unref(released);
    }
  }
  std::vector<std::string> argv_text = args;
  // With no arguments, argv holds just the program path.
  if (argv_text.empty()) argv_text.push_back(program->string());
  std::vector<char*> argv;
  // argv points into argv_text's strings, which stay alive until execv.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // All stdio streams are flushed, since execv replaces the process and buffered output would be
  // lost.
  std::fflush(nullptr);
  execv(program->c_str(), argv.data());
  // Reached only when execv failed; errno says why.
  return fail("cannot start " + program->string() + " again: " + g_strerror(errno));
}

}  // namespace kv::host::gtk
