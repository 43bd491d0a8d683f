// A headless backend for tests and the headless harness: windows from FakeDesktop, a tray that
// records its tooltips and enabled states and lets a test click its items, a page simulator that
// calls commands the way the bridge script does and records the replies, events and channel
// messages it receives, fake dialogs with prepared answers, and an event loop that runs on the
// fake main thread until quit.
//
//   auto backend = std::make_shared<FakeBackend>();
//   auto app = Builder().setup(...).build(context, backend).value();
//   auto finished = run_in_background(*app);        // app->run() on a thread of its own
//   backend->wait_until_started();                  // windows, set-up hook, ready event done
//   auto reply = backend->invoke("main", "vpn_is_connected").get();
//   backend->click_tray_item("tray_quit");
//   Result<int> code = finished.get();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_desktop.h"
#include "host/app.h"
#include "host/backend.h"

namespace kv::host {

// Dialogs that answer at once (on the main thread). An open dialog answers with the prepared
// answers, in order, and is cancelled when none is left; every open request is recorded. A save
// dialog is cancelled; a message dialog is confirmed.
class FakeDialogs : public Dialogs {
 public:
  explicit FakeDialogs(MainThread& main) : main_(main) {}

  void answer_open(Result<std::optional<std::vector<std::string>>> answer);
  std::vector<FileDialogOptions> open_requests() const;

  void open(const FileDialogOptions& options,
            std::function<void(Result<std::optional<std::vector<std::string>>>)> done) override;
  void save(const FileDialogOptions& options,
            std::function<void(Result<std::optional<std::string>>)> done) override;
  void message(const MessageDialogOptions& options,
               std::function<void(Result<bool>)> done) override;

 private:
  MainThread& main_;
  mutable std::mutex mutex_;
  std::deque<Result<std::optional<std::vector<std::string>>>> open_answers_;
  std::vector<FileDialogOptions> open_requests_;
};

class FakeBackend : public Backend {
 public:
  struct Options {
    // Whether each page announces itself as soon as its window exists (as a real page does
    // shortly after); when false, a page is ready only once page_ready() or invoke() is called.
    bool pages_ready_at_start = true;
    // Whether the tray icon counts as shown (a desktop with a tray host).
    bool tray_shown = true;
  };

  struct Reply {
    bool ok = false;
    nlohmann::ordered_json value;
  };

  struct ReceivedEvent {
    std::string window;
    std::string name;
    nlohmann::ordered_json payload;
    bool operator==(const ReceivedEvent&) const = default;
  };

  struct TrayItemState {
    std::string id;
    std::string label;
    bool enabled = true;
    bool operator==(const TrayItemState&) const = default;
  };

  struct TraySnapshot {
    bool exists = false;
    std::string id;
    std::string tooltip;                // the last one set, or the one it was created with
    std::vector<std::string> tooltips;  // every one set after creation, in order
    std::vector<TrayItemState> items;   // in menu order
    RgbaImage icon;
  };

  FakeBackend();
  explicit FakeBackend(Options options);
  ~FakeBackend() override;

  // Backend.
  std::shared_ptr<Window> window(std::string_view label) override;
  MainThread& main_thread() override;
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec,
                                                std::shared_ptr<PageHost> host) override;
  void post_to_page(std::string_view window_label, const PageMessage& message) override;
  int run_loop(std::function<void()> on_started) override;
  void quit_loop(int code) override;
  Result<TrayHandles> create_tray(const TraySpec& spec) override;
  Status open_uri(std::string_view uri) override;
  Dialogs& dialogs() override { return dialogs_; }
  Status restart_process(const std::vector<std::string>& args) override;

  FakeDesktop& desktop() { return desktop_; }
  FakeDialogs& fake_dialogs() { return dialogs_; }
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  // The settings a window was created from.
  std::optional<WindowConfig> window_config(std::string_view label) const;
  // Every later window creation fails with this text.
  void fail_window_creation(std::string text);

  // The loop: whether the start (windows, set-up hook, ready event) has finished; the code
  // quit_loop received first.
  bool wait_until_started(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::optional<int> exit_code() const;

  // The page simulator. invoke sends a call as the bridge script would (announcing the page
  // first if it has not done so) and gives its reply; a call whose page is replaced before the
  // reply arrives gives {false, "the page was replaced"}.
  std::future<Reply> invoke(std::string_view window_label, std::string_view command,
                            nlohmann::ordered_json args = nlohmann::ordered_json::object());
  // The same, with the reply handed to `done` on the main thread, in the order in which replies
  // and events reach the pages (see set_event_listener); at once on the calling thread when
  // there is no such window.
  void invoke(std::string_view window_label, std::string_view command, nlohmann::ordered_json args,
              std::function<void(Reply)> done);
  void page_ready(std::string_view window_label);
  // The page is replaced by a new document (a reload); it announces itself again when
  // pages_ready_at_start is set.
  void reload_page(std::string_view window_label);
  // Whether the window's page is on the application's own origin (default true).
  void set_page_origin(std::string_view window_label, bool app_origin);

  // Called on the main thread with every event as it reaches a page, after it is recorded.
  void set_event_listener(std::function<void(const ReceivedEvent&)> listener);
  // Every event that reached a page, in order of arrival; or those of one window.
  std::vector<ReceivedEvent> events() const;
  std::vector<ReceivedEvent> events(std::string_view window_label) const;
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Channel messages per channel id, in order.
  std::vector<nlohmann::ordered_json> channel_messages(std::string_view window_label,
                                                       std::uint64_t channel_id) const;
  // Replies that came for a call that was not waiting (answered twice, or never made).
  std::size_t stray_replies() const;

  // The tray.
  virtual TraySnapshot tray_snapshot() const;
  // Runs the menu handler for the item on the main thread, as a click would.
  virtual Status click_tray_item(std::string_view item_id);

  // The user asks to close the window (title bar button); gives true when it closed.
  bool request_close(std::string_view window_label);

  std::vector<std::string> opened_uris() const;
  std::vector<std::vector<std::string>> restarts() const;

 protected:
  // On a system's main thread instead of a FakeMainThread of the backend's own; the derived
  // backend runs that thread's loop (tools/harness/windows_tray_backend.h).
  FakeBackend(Options options, std::shared_ptr<MainThread> main_thread);
  // What the loop runs first: `on_started`, then the start is known (wait_until_started).
  std::function<void()> starting(std::function<void()> on_started);

 private:
  struct Page {
    std::shared_ptr<PageHost> host;
    bool app_origin = true;
    bool announced = false;
    std::map<std::uint64_t, std::function<void(Reply)>> calls;
    std::map<std::uint64_t, std::vector<nlohmann::ordered_json>> channels;
  };

  struct Tray {
    TraySpec spec;
    std::shared_ptr<FakeTrayIcon> icon;
    std::vector<std::pair<std::string, std::shared_ptr<FakeMenuItem>>> items;
  };

  // Hands the message to the page's host on the main thread.
  void send_from_page(const std::string& label, std::string message);
  void announce(const std::string& label);

  Options options_;
  FakeDesktop desktop_;
  FakeDialogs dialogs_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Page, std::less<>> pages_;
  std::map<std::string, WindowConfig, std::less<>> configs_;
  std::vector<ReceivedEvent> events_;
  std::function<void(const ReceivedEvent&)> event_listener_;
  std::optional<std::string> window_failure_;
  std::optional<Tray> tray_;
  std::vector<std::string> opened_uris_;
  std::vector<std::vector<std::string>> restarts_;
  std::size_t stray_replies_ = 0;
  std::uint64_t next_call_id_ = 1;
  std::optional<int> exit_code_;
  bool started_ = false;
};

// Runs app.run(on_run_event) on a thread of its own; the future gives run's result.
std::future<Result<int>> run_in_background(App& app, RunEventHandler on_run_event = {});

}  // namespace kv::host
