// The pieces of the GTK backend and what they share; not for use outside host/gtk/.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/assets.h"
#include "host/backend.h"
#include "host/gtk/gtk_backend.h"

namespace kv::host::gtk {

// Connects a signal handler of any signature (GLib calls it through a cast of its own).
template <class Handler>
gulong connect(gpointer instance, const char* signal, Handler handler, gpointer data) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data,
                               nullptr, G_CONNECT_DEFAULT);
}

// Whether the address is on the origin (scheme "://" host [":" port], no path).
bool is_on_origin(std::string_view uri, std::string_view origin);
// Whether the address is on the application's own origin ("karvessa://localhost/...").
bool is_app_origin(std::string_view uri);

// A GdkPixbuf holding a copy of the image; null for an empty or inconsistent image.
GdkPixbuf* pixbuf_from(const RgbaImage& image);

// The GLib main loop's thread. Tasks from other threads go through one queue that an idle
// source drains in order.
class GtkMainThread : public MainThread {
 public:
  GtkMainThread();
  ~GtkMainThread() override;

  bool is_main_thread() const override;
  Status run_and_wait(std::function<Status()> task) override;
  bool post(std::function<void()> task) override;
  // On the main thread once the loop has ended: runs what is queued; later tasks fail.
  void stop();

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool stopped = false;
    bool scheduled = false;
  };
  static gboolean drain(gpointer data);
  static void run_all(Queue& queue);

  std::thread::id id_;
  std::shared_ptr<Queue> queue_;
};

// Carries a call over to the main thread and waits for it (inline on the main thread).
template <class T>
Result<T> on_main(MainThread& main, const std::function<Result<T>()>& call) {
  Result<T> result = fail("the main thread has stopped");
  auto done = main.run_and_wait([&]() -> Status {
    result = call();
    return {};
  });
  if (!done) return fail(done.error());
  return result;
}

class GtkBackend;

// A top-level window with its web view.
class GtkWebWindow : public Window {
 public:
  // `page_origin`: the origin the page is loaded from, the only one that gets the bridge.
  GtkWebWindow(GtkBackend& backend, const WindowSpec& spec, std::shared_ptr<PageHost> host,
               std::string page_origin);
  ~GtkWebWindow() override;

  // Builds the widgets and starts loading the page; main thread.
  Status create(WebKitWebContext* context, bool automation);
  void run_script(const std::string& script);
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  const std::string& label() const { return label_; }

  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_focused() override;
  Result<std::string> title() override;
  Result<WindowSize> inner_size() override;
  Result<double> scale_factor() override;
  void on_event(WindowEventHandler handler) override;

  // Lets go of the event handlers and of what they hold, which is often this very window (a
  // handler holding its own window would keep it alive for good). Main thread; done once the
  // window is destroyed and when the backend goes away.
  void drop_handlers();

 private:
  // The call on the main thread; fails once the window is gone.
  template <class T>
  Result<T> with_window(std::function<Result<T>()> call);
  void dispatch(WindowEvent& event);

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer self);

  GtkBackend& backend_;
  WindowConfig config_;
  RgbaImage icon_;
  std::string label_;
  std::string page_origin_;
  std::shared_ptr<PageHost> host_;
  std::string sender_key_;  // starts every message of the main frame's bridge script
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool minimized_ = false;
  bool destroyed_ = false;
  std::vector<WindowEventHandler> handlers_;  // main thread only
};

// The StatusNotifier tray icon with its menu.
class GtkTray {
 public:
  GtkTray(GtkBackend& backend, TraySpec spec);
  ~GtkTray();
  Result<TrayHandles> create(const std::filesystem::path& icon_dir);
  void set_tooltip(const std::string& text);
  // Takes the icon off the panel (StatusNotifier status "passive").
  void hide();

 private:
  struct ItemSlot {
    GtkTray* tray = nullptr;
    std::string id;
  };
  static void on_item_activate(GtkMenuItem* item, gpointer slot);

  GtkBackend& backend_;
  TraySpec spec_;
  std::string icon_name_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<ItemSlot>> slots_;
};

// The web view's "script-dialog" handler: the page's alert, confirm and prompt as the
// program's own dialog, titled with its window's title and holding the page's message as it is.
gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer unused);
inline constexpr const char* kOkLabel = "OK";
inline constexpr const char* kCancelLabel = "Отмена";

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(GtkBackend& backend) : backend_(backend) {}
  void open(const FileDialogOptions& options,
            std::function<void(Result<std::optional<std::vector<std::string>>>)> done) override;
  void save(const FileDialogOptions& options,
            std::function<void(Result<std::optional<std::string>>)> done) override;
  void message(const MessageDialogOptions& options,
               std::function<void(Result<bool>)> done) override;

 private:
  GtkBackend& backend_;
};

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GtkOptions options);
  ~GtkBackend() override;

  // Claims the application id in the session; false when another instance holds it (that one
  // has then been asked to show its window).
  bool claim_single_instance();

  std::shared_ptr<Window> window(std::string_view label) override;
  MainThread& main_thread() override { return main_; }
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec,
                                                std::shared_ptr<PageHost> host) override;
  void post_to_page(std::string_view window_label, const PageMessage& message) override;
  int run_loop(std::function<void()> on_started) override;
  void quit_loop(int code) override;
  Result<TrayHandles> create_tray(const TraySpec& spec) override;
  Status open_uri(std::string_view uri) override;
  Dialogs& dialogs() override { return dialogs_; }
  Status restart_process(const std::vector<std::string>& args) override;

  // For the pieces: the first window (the parent of dialogs, what a second start shows), the
  // asset table of the page, a window that has gone.
  std::shared_ptr<GtkWebWindow> first_window();
  const AssetTable* assets() const { return assets_; }
  void forget_window(const std::string& label);
  const GtkOptions& options() const { return options_; }

 private:
  Status prepare_web_context(const AssetTable* assets);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_activate(GApplication* application, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

  GtkOptions options_;
  GtkMainThread main_;
  GtkDialogs dialogs_;
  GMainLoop* loop_ = nullptr;
  GApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  const AssetTable* assets_ = nullptr;

  std::mutex mutex_;  // guards what follows
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;
  std::vector<std::string> window_order_;
  std::vector<std::unique_ptr<GtkTray>> trays_;
  std::optional<int> exit_code_;
};

}  // namespace kv::host::gtk
