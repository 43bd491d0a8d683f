/*
 * Shows one page of the application in a WebKit view inside a GTK toplevel window and connects
 * that page to a PageHost. create injects a bridge script, keyed by a random per-window sender
 * key, into main frames of the page's origin, then builds and configures the view and the window
 * and loads the start page. GTK and WebKit signals feed back through static handlers that take the
 * window as their user data: navigation is confined to the origin, page messages that carry the
 * key go to the host, and closing, focus and destruction reach the registered event handlers.
 * Public getters and setters run on the main thread through with_window, and they fail once the
 * window is destroyed.
 */
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/bridge.h"
#include "host/gtk/gtk_internal.h"
#include "platform/linux/process_clock.h"

namespace kv::host::gtk {
namespace {

constexpr std::string_view kWindowGoneText = "the window has been closed";

bool has_scheme(std::string_view uri, std::string_view scheme) {
  return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
         g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0;
}

// Links that leave the program for the system's default handler when the user follows them.
bool is_external_link(std::string_view uri) {
  return has_scheme(uri, "http") || has_scheme(uri, "https") || has_scheme(uri, "mailto") ||
         has_scheme(uri, "tel");
}

// 128 random bits as hex: the key of one window's bridge script.
Result<std::string> new_sender_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for or be interrupted; the loop retries on EINTR
  // and continues from filled until all 16 bytes are in, and any other error fails.
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return fail("no random bytes for the bridge: " + std::string(std::strerror(errno)));
    filled += static_cast<std::size_t>(got);
  }
  std::string key;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xa7 gives "a7", so the key is
  // 32 characters long.
  for (unsigned char b : bytes) {
    constexpr std::string_view kHex = "0123456789abcdef";
    key += kHex[b >> 4];
    key += kHex[b & 0x0f];
  }
  return key;
}

Status as_status(const Result<bool>& done) {
  if (!done) return fail(done.error());
  return {};
}

// Rounds to the nearest integer, with halves away from zero: 799.5 becomes 800.
int logical(double pixels) {
  return static_cast<int>(std::lround(pixels));
}

// Opt-in start-up trace for the window benchmark (bench/window/run.sh); does nothing unless
// KV_TRACE_STARTUP=1. On the first finished load of window "main" it prints
// "load-finished-ms N" to stderr: N is the time since the process started, measured as
// bench/window/bare_webview.cpp measures it.
void trace_startup_load_finished(const std::string& label) {
  static bool traced = false;
  if (traced || label != "main") return;
  // The flag is set before the environment check, so only the first finished load of "main" is
  // ever considered.
  traced = true;
  const char* enabled = std::getenv("KV_TRACE_STARTUP");
  if (enabled == nullptr || std::string_view(enabled) != "1") return;
  std::fprintf(stderr, "load-finished-ms %.0f\n", platform::ms_since_process_start());
}

// The page's base colour (its dark theme): the web view and the window show it from their
// creation, so nothing light flashes before the page's first paint.
constexpr GdkRGBA kPageBase{0x0d / 255.0, 0x0d / 255.0, 0x12 / 255.0, 1.0};
constexpr const char* kWindowCss = "window.karvessa-page { background-color: #0d0d12; }\n";

// The toolkit's own pieces (the server list's popup, dialogs) in the dark variant of the theme,
// and the window's own background in the page's colour; once per process.
void use_dark_theme() {
  static bool done = false;
  if (done) return;
  done = true;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  GtkCssProvider* css = gtk_css_provider_new();
  // If the CSS does not parse, the provider is released without being added.
  if (gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr) != FALSE) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

// The pattern under which WebKit injects the bridge script into pages of `origin`. Its patterns
// hold no port ("http://localhost/*" covers every port of the host), so the exact origin, port
// included, is checked again for every navigation and every message of the page.
std::string script_pattern(std::string_view origin) {
  const std::size_t host = origin.find("://");
  const std::size_t port = host == std::string_view::npos ? host : origin.find(':', host + 3);
  return std::string(origin.substr(0, port)) + "/*";
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkBackend& backend, const WindowSpec& spec,
                           std::shared_ptr<PageHost> host, std::string page_origin)
    : backend_(backend),
      config_(spec.config),
      icon_(spec.icon != nullptr ? *spec.icon : RgbaImage{}),
      label_(spec.config.label),
      page_origin_(std::move(page_origin)),
      host_(std::move(host)) {}

GtkWebWindow::~GtkWebWindow() {
  // When GTK has already destroyed the window, on_destroy has run and there is nothing to tear
  // down. Otherwise the handlers are disconnected first, so destroying the widget does not call
  // back into an object that is being deleted.
  if (window_ != nullptr && !destroyed_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    }
    gtk_widget_destroy(window_);
  }
}

Status GtkWebWindow::create(WebKitWebContext* context, bool automation) {
  // Every frame of the page can post to the message handler; only the main frame's bridge
  // script knows the key that on_script_message asks of each message.
  auto key = new_sender_key();
  if (!key) return fail(key.error());
  sender_key_ = std::move(*key);
  // The view takes its own reference to the manager and the settings when it is built below, so
  // the local references are dropped after that.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only pages of the page's origin get the bridge script, in their main frame.
  const std::string origin_pattern = script_pattern(page_origin_);
  // WebKit expects the allow list to end with a null entry.
  const gchar* allow[] = {origin_pattern.c_str(), nullptr};
  const std::string script = bridge_script_with_sender_key(sender_key_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string signal = "script-message-received::" + std::string(kBridgeHandlerName);
  connect(content, signal.c_str(), &GtkWebWindow::on_script_message, this);
  if (!webkit_user_content_manager_register_script_message_handler(
          content, std::string(kBridgeHandlerName).c_str())) {
    // On this failure view_ and window_ are still null, so the destructor has nothing to destroy.
    g_object_unref(content);
    return fail("the web view's message handler could not be registered");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, config_.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, automation ? TRUE : FALSE);
  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());

  // The web context and the content manager are set at construction through g_object_new, together
  // with the automation flag.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  connect(view_, "decide-policy", &GtkWebWindow::on_decide_policy, this);
  connect(view_, "load-changed", &GtkWebWindow::on_load_changed, this);
  connect(view_, "web-process-terminated", &GtkWebWindow::on_web_process_terminated, this);
  connect(view_, "script-dialog", &show_script_dialog, nullptr);
  webkit_web_view_set_background_color(view_, &kPageBase);
  use_dark_theme();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), "karvessa-page");
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_default_size(window, logical(config_.width), logical(config_.height));
  // A missing bound falls back to 0 for the minimum and to G_MAXSHORT for the maximum, so giving
  // only max_width = 900 still caps the height at 32767.
  GdkGeometry hints{};
  int hint_mask = 0;
  if (config_.min_width || config_.min_height) {
    hints.min_width = logical(config_.min_width.value_or(0));
    hints.min_height = logical(config_.min_height.value_or(0));
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (config_.max_width || config_.max_height) {
    hints.max_width = logical(config_.max_width.value_or(G_MAXSHORT));
    hints.max_height = logical(config_.max_height.value_or(G_MAXSHORT));
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (hint_mask != 0) {
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
  }
  gtk_window_set_resizable(window, config_.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config_.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, config_.closable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_keep_above(window, config_.always_on_top ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, config_.focusable ? TRUE : FALSE);
  if (config_.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // The window is moved only when both coordinates are given.
  if (config_.x && config_.y) gtk_window_move(window, logical(*config_.x), logical(*config_.y));
  if (GdkPixbuf* icon = pixbuf_from(icon_)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  connect(window_, "delete-event", &GtkWebWindow::on_delete, this);
  connect(window_, "destroy", &GtkWebWindow::on_destroy, this);
  connect(window_, "window-state-event", &GtkWebWindow::on_window_state, this);
  connect(window_, "focus-in-event", &GtkWebWindow::on_focus_in, this);
  connect(window_, "focus-out-event", &GtkWebWindow::on_focus_out, this);

  const std::string page = page_origin_ + "/" + config_.url;
  webkit_web_view_load_uri(view_, page.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.maximized) gtk_window_maximize(window);
  if (config_.visible) gtk_widget_show(window_);
  return {};
}

void GtkWebWindow::run_script(const std::string& script) {
  // Calls made after destruction, or before the view exists, do nothing; the script's result is
  // not collected.
  if (destroyed_ || view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

template <class T>
Result<T> GtkWebWindow::with_window(std::function<Result<T>()> call) {
  // Every call runs on the main thread and fails with kWindowGoneText once on_destroy has marked
  // the window, so no getter touches a destroyed widget.
  return on_main<T>(backend_.main_thread(), [&]() -> Result<T> {
    if (destroyed_) return fail(std::string(kWindowGoneText));
    return call();
  });
}

Status GtkWebWindow::show() {
  return as_status(with_window<bool>([&]() -> Result<bool> {
    gtk_widget_show(window_);
    return true;
  }));
}

Status GtkWebWindow::hide() {
  return as_status(with_window<bool>([&]() -> Result<bool> {
    gtk_widget_hide(window_);
    return true;
  }));
}

Status GtkWebWindow::unminimize() {
  return as_status(with_window<bool>([&]() -> Result<bool> {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return true;
  }));
}

Status GtkWebWindow::set_focus() {
  return as_status(with_window<bool>([&]() -> Result<bool> {
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }));
}

Result<bool> GtkWebWindow::is_visible() {
  return with_window<bool>([&]() -> Result<bool> { return gtk_widget_get_visible(window_) != 0; });
}

Result<bool> GtkWebWindow::is_minimized() {
  return with_window<bool>([&]() -> Result<bool> { return minimized_; });
}

Result<bool> GtkWebWindow::is_focused() {
  return with_window<bool>(
      [&]() -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(window_)) != 0; });
}

Result<std::string> GtkWebWindow::title() {
  return with_window<std::string>([&]() -> Result<std::string> {
    const gchar* title = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(title != nullptr ? title : "");
  });
}

Result<WindowSize> GtkWebWindow::inner_size() {
  return with_window<WindowSize>([&]() -> Result<WindowSize> {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    // gtk_window_get_size reports logical pixels; multiplying by the integer scale gives device
    // pixels, so 800×600 at scale 2 becomes 1600×1200.
    const int scale = gtk_widget_get_scale_factor(window_);
    return WindowSize{width * scale, height * scale};
  });
}

Result<double> GtkWebWindow::scale_factor() {
  return with_window<double>([&]() -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  });
}

void GtkWebWindow::on_event(WindowEventHandler handler) {
  // Handlers are added on the main thread, which is also where dispatch reads the list.
  static_cast<void>(backend_.main_thread().run_and_wait([&]() -> Status {
    handlers_.push_back(std::move(handler));
    return {};
  }));
}

void GtkWebWindow::drop_handlers() {
  std::vector<WindowEventHandler> dropped;
  dropped.swap(handlers_);
  // `dropped` goes last: it may hold the last reference to this window.
}

void GtkWebWindow::dispatch(WindowEvent& event) {
  // A copy: a handler may add handlers.
  const std::vector<WindowEventHandler> handlers = handlers_;
  for (const WindowEventHandler& handler : handlers) handler(event);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  WindowEvent request{WindowEvent::Kind::close_requested};
  window->dispatch(request);
  // A handler vetoes the close by setting close_prevented; returning TRUE stops GTK's default
  // handling, which would destroy the window.
  return request.close_prevented ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // The flag makes the teardown run once, and from then on with_window and on_script_message
  // refuse to touch the window.
  if (window->destroyed_) return;
  window->destroyed_ = true;
  WindowEvent gone{WindowEvent::Kind::destroyed};
  window->dispatch(gone);
  const std::string label = window->label_;
  std::shared_ptr<PageHost> host = window->host_;
  // The backend lets go of the window object here; keep it alive until this handler returns.
  std::shared_ptr<GtkWebWindow> keep =
      std::static_pointer_cast<GtkWebWindow>(window->backend_.window(label));
  window->backend_.forget_window(label);
  if (host) host->on_window_closed(label);
  window->drop_handlers();
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // Only the iconified bit is tracked, and minimized_ changes only when that bit is in the changed
  // mask; returning FALSE lets other handlers see the event.
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    window->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event{WindowEvent::Kind::focus_changed, true};
  static_cast<GtkWebWindow*>(self)->dispatch(event);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event{WindowEvent::Kind::focus_changed, false};
  static_cast<GtkWebWindow*>(self)->dispatch(event);
  return FALSE;
}

// The page stays on the application's origin: navigation elsewhere is refused, and a link to a
// website, a mail address or a telephone number that the user follows opens in the system's
// default handler instead.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  // Responses and other kinds of decision are left to WebKit's default by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = target != nullptr ? target : "";
  const bool in_place = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  auto* window = static_cast<GtkWebWindow*>(self);
  // Only in-place navigation is accepted, to the origin or to about:blank and about:srcdoc; every
  // new-window request is refused, even one on the origin.
  if (in_place &&
      (is_on_origin(uri, window->page_origin_) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // An external link opens only when a user gesture caused the navigation, so a page script cannot
  // launch the system handler by itself.
  if (is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    if (auto opened = window->backend_.open_uri(uri); !opened) {
      std::fprintf(stderr, "karvessa host: %s\n", opened.error().c_str());
    }
  }
  return TRUE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // Each new load tells the host that the page starts over, in the same way as after the web
  // process stops below.
  if (event == WEBKIT_LOAD_STARTED && window->host_) window->host_->on_page_reset(window->label_);
  if (event == WEBKIT_LOAD_FINISHED) trace_startup_load_finished(window->label_);
}

void GtkWebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                             gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  std::fprintf(stderr, "karvessa host: the web view of window %s stopped; loading it again\n",
               window->label_.c_str());
  if (window->host_) window->host_->on_page_reset(window->label_);
  // The reload starts a new load, and on_load_changed reports a page reset again when it begins.
  webkit_web_view_reload(view);
}

void GtkWebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that arrive after destruction, when there is no host, or that are not strings are
  // dropped without a log.
  if (window->destroyed_ || !window->host_ || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // When strip_sender_key yields nothing, the message lacked this window's key and is refused with
  // a log line; otherwise only the remaining text goes to the host.
  const auto message = strip_sender_key(text, window->sender_key_);
  if (!message) {
    std::fprintf(stderr,
                 "karvessa host: window %s: a message from a frame other than the page's own "
                 "main frame was refused\n",
                 window->label_.c_str());
  } else {
    const gchar* current = webkit_web_view_get_uri(window->view_);
    // The view's current URI is checked against the exact origin, port included, because the
    // script pattern ignores the port; the host is told the outcome.
    const bool from_app_origin = current != nullptr && is_on_origin(current, window->page_origin_);
    window->host_->on_page_message(window->label_, *message, from_app_origin);
  }
  // The string from jsc_value_to_string is owned here and is freed on both paths.
  g_free(text);
}

}  // namespace kv::host::gtk
