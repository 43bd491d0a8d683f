// What the host needs from a windowing toolkit: windows with a web view serving the embedded
// page, a way to run script in a page and to hear from it, the tray, native dialogs, the event
// loop and the main thread. host/gtk/ implements it with GTK and WebKitGTK; fakes/fake_backend.h
// is the headless one for tests. The application object (host/app.h) is the only user.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_context.h"
#include "host/desktop.h"
#include "util/result.h"

namespace kv::host {

class AssetTable;

// The scheme and host of the application's own origin: the page is "karvessa://localhost/...",
// served from the embedded asset table and nothing else.
inline constexpr std::string_view kAppScheme = "karvessa";
inline constexpr std::string_view kAppOrigin = "karvessa://localhost";

// A window to create, taken from the application configuration.
struct WindowSpec {
  WindowConfig config;
  const AssetTable* assets = nullptr;  // answers the page's requests to the app's origin
  const RgbaImage* icon = nullptr;     // the window icon; none when null or empty
  // The application configuration's development server. Only a development build that is told
  // to (host/gtk: GtkOptions::dev_server) loads the page from there; null or unused otherwise.
  const ServerUrl* dev_server = nullptr;
};

// Something the host sends to a page's bridge script (host/bridge.h turns it into script).
struct PageMessage {
  enum class Kind {
    reply,    // the answer to call `id`: `ok` tells resolve or reject, `json` the value
    event,    // event `name` with payload `json`
    channel,  // message `json` for the page's channel `id`
  };

  Kind kind = Kind::event;
  std::uint64_t id = 0;
  bool ok = true;
  std::string name;
  std::string json = "null";  // compact JSON text

  bool operator==(const PageMessage&) const = default;
};

// What a backend reports about a window and its page. Every call comes on the main thread.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // A message the page's bridge script posted. `from_app_origin` is false when the page that
  // sent it is not on the application's own origin.
  virtual void on_page_message(std::string_view window_label, std::string_view message,
                               bool from_app_origin) = 0;
  // The page is being replaced (navigation, reload, crashed web process): what was sent to the
  // old page is lost and the bridge waits for the new page to announce itself.
  virtual void on_page_reset(std::string_view window_label) = 0;
  // The window has been closed for good.
  virtual void on_window_closed(std::string_view window_label) = 0;
};

struct TrayMenuItemSpec {
  std::string id;
  std::string label;
};

struct TrayIconEvent {
  enum class Kind {
    left_click,
    right_click,
    double_click,  // a double click of the left button
  };
  Kind kind = Kind::left_click;
};

struct TraySpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItemSpec> items;  // in menu order, all enabled, no separators
  // Both run on the main thread.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // Where the tray reports no clicks on the icon itself (the Linux StatusNotifier tray), the
  // menu item that the icon's secondary action (a middle click) triggers instead, so that the
  // window can be brought back without opening the menu. Ignored elsewhere.
  std::optional<std::string> activate_item;
};

struct TrayHandles {
  std::shared_ptr<TrayIcon> icon;
  std::map<std::string, std::shared_ptr<MenuItem>, std::less<>> items;  // by item id
  // Whether the icon is on screen. False where the desktop has nothing that shows tray icons
  // (no StatusNotifier host on Linux): the handles work, but the user cannot reach the menu.
  bool shown = true;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  // Shows this system's program files (platform::is_program_file) instead of matching the
  // extensions: the page's filter of the extension "exe" (platform::names_programs).
  bool programs = false;
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  bool multiple = false;   // open only
  bool directory = false;  // open only: choose folders instead of files
};

struct MessageDialogOptions {
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning" or "error"
};

// Native dialogs. Each answers once, on the main thread, after the user has decided; the calls
// themselves return at once and must be made on the main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen paths, or nothing when the user cancelled.
  virtual void open(const FileDialogOptions& options,
                    std::function<void(Result<std::optional<std::vector<std::string>>>)> done) = 0;
  virtual void save(const FileDialogOptions& options,
                    std::function<void(Result<std::optional<std::string>>)> done) = 0;
  // Shows a message with one button; gives true once it was dismissed.
  virtual void message(const MessageDialogOptions& options,
                       std::function<void(Result<bool>)> done) = 0;
};

class Backend : public Desktop {
 public:
  // Creates a window with its web view loading `spec.config.url` from the app's origin. Main
  // thread only. The host must outlive the window.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec,
                                                        std::shared_ptr<PageHost> host) = 0;
  // Hands a message to the page of the window (dropped when there is no such window). Main
  // thread only.
  virtual void post_to_page(std::string_view window_label, const PageMessage& message) = 0;
  // Runs the event loop on the calling thread, which becomes (or already is) the main thread,
  // until quit_loop; `on_started` runs once on the main thread as soon as the loop runs. Gives
  // the code passed to quit_loop.
  virtual int run_loop(std::function<void()> on_started) = 0;
  // Ends the loop with the code; any thread, also before the loop runs. The first code counts.
  virtual void quit_loop(int code) = 0;
  // Builds the tray icon with its menu; main thread only.
  virtual Result<TrayHandles> create_tray(const TraySpec& spec) = 0;
  // Opens a link in the system's default handler (browser, mail program, telephony).
  virtual Status open_uri(std::string_view uri) = 0;
  virtual Dialogs& dialogs() = 0;
  // Replaces the running process with a new start of the executable with these arguments (the
  // first is the program). Returns only when that fails.
  virtual Status restart_process(const std::vector<std::string>& args) = 0;
};

}  // namespace kv::host
