/*
 * Implements the in-memory desktop backend for tests: windows, pages, tray, dialogs and the main
 * loop are simulated, and each action is recorded for later inspection. Messages a page would
 * send, ready and invoke, are posted to the main thread and handed to the window's PageHost. What
 * the program posts back is sorted by kind into pending call replies, recorded events or
 * per-channel lists. One mutex guards the recorded state and one condition variable wakes waiters
 * on start, exit and new messages. Callbacks are run after the lock is released. A test creates
 * windows through the app, then drives them with invoke, page_ready, reload_page, click_tray_item
 * or request_close.
 */
#include "fakes/fake_backend.h"

#include <cmath>
#include <thread>
#include <utility>

#include "host/bridge.h"

namespace kv::host {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kPageReplacedText = "the page was replaced";

// Parsing does not throw: text that is not JSON is kept as a JSON string. For example, "oops"
// becomes the string "oops", so tests can still compare it.
ojson parse_or_text(const std::string& json) {
  ojson value = ojson::parse(json, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? ojson(json) : value;
}

// An empty queue gives `cancelled`, so a dialog with no queued answer behaves as if the user
// dismissed it.
template <class T>
T take_front(std::mutex& mutex, std::deque<T>& answers, T cancelled) {
  std::lock_guard lock(mutex);
  if (answers.empty()) return cancelled;
  T answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

}  // namespace

void FakeDialogs::answer_open(Result<std::optional<std::vector<std::string>>> answer) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(answer));
}

std::vector<FileDialogOptions> FakeDialogs::open_requests() const {
  std::lock_guard lock(mutex_);
  return open_requests_;
}

// The request is recorded before the answer is taken, and done runs later on the main thread,
// never inside this call.
void FakeDialogs::open(const FileDialogOptions& options,
                       std::function<void(Result<std::optional<std::vector<std::string>>>)> done) {
  {
    std::lock_guard lock(mutex_);
    open_requests_.push_back(options);
  }
  auto answer = take_front(mutex_, open_answers_,
                           Result<std::optional<std::vector<std::string>>>(std::nullopt));
  main_.post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void FakeDialogs::save(const FileDialogOptions& /*options*/,
                       std::function<void(Result<std::optional<std::string>>)> done) {
  main_.post([done = std::move(done)] { done(Result<std::optional<std::string>>(std::nullopt)); });
}

void FakeDialogs::message(const MessageDialogOptions& /*options*/,
                          std::function<void(Result<bool>)> done) {
  main_.post([done = std::move(done)] { done(Result<bool>(true)); });
}

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

FakeBackend::FakeBackend(Options options) : FakeBackend(options, nullptr) {}

FakeBackend::FakeBackend(Options options, std::shared_ptr<MainThread> main_thread)
    : options_(options), desktop_(std::move(main_thread)), dialogs_(desktop_.main_thread()) {}

FakeBackend::~FakeBackend() {
  // Tasks still queued for the main thread may refer to this backend: run them now, while
  // every member is alive. (A main thread that was handed in is drained by its own loop.)
  if (auto own = desktop_.own_main_thread()) own->stop();
}

std::shared_ptr<Window> FakeBackend::window(std::string_view label) {
  return desktop_.window(label);
}

MainThread& FakeBackend::main_thread() {
  return desktop_.main_thread();
}

std::shared_ptr<FakeWindow> FakeBackend::fake_window(std::string_view label) {
  return std::static_pointer_cast<FakeWindow>(desktop_.window(label));
}

std::optional<WindowConfig> FakeBackend::window_config(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = configs_.find(label);
  if (found == configs_.end()) return std::nullopt;
  return found->second;
}

void FakeBackend::fail_window_creation(std::string text) {
  std::lock_guard lock(mutex_);
  window_failure_ = std::move(text);
}

// A failure set by fail_window_creation stays in force for every later creation. Reusing a label
// replaces its config and page, which drops any calls still pending on the old page without
// answering them.
Result<std::shared_ptr<Window>> FakeBackend::create_window(const WindowSpec& spec,
                                                           std::shared_ptr<PageHost> host) {
  const WindowConfig& config = spec.config;
  {
    std::lock_guard lock(mutex_);
    if (window_failure_) return fail(*window_failure_);
    configs_.insert_or_assign(config.label, config);
    Page page;
    page.host = std::move(host);
    pages_.insert_or_assign(config.label, std::move(page));
  }
  auto window = desktop_.add_window(
      config.label, FakeWindow::Flags{config.visible, false, config.visible && config.focus});
  window->set_title(config.title);
  window->set_inner_size(WindowSize{static_cast<int>(std::lround(config.width)),
                                    static_cast<int>(std::lround(config.height))});
  if (options_.pages_ready_at_start) announce(config.label);
  return std::static_pointer_cast<Window>(window);
}

void FakeBackend::post_to_page(std::string_view window_label, const PageMessage& message) {
  // The reply's receiver and the event listener run after the lock is released, still on the
  // main thread and so in the order the messages came.
  std::function<void(Reply)> answer;
  std::function<void(const ReceivedEvent&)> listener;
  std::optional<ReceivedEvent> event;
  {
    std::lock_guard lock(mutex_);
    auto page = pages_.find(window_label);
    if (page == pages_.end()) return;
    switch (message.kind) {
      case PageMessage::Kind::reply: {
        auto call = page->second.calls.find(message.id);
        // A reply whose id is not pending, such as a second reply to one call or one that arrives
        // after a reload, is only counted.
        if (call == page->second.calls.end()) {
          ++stray_replies_;
          break;
        }
        answer = std::move(call->second);
        page->second.calls.erase(call);
        break;
      }
      case PageMessage::Kind::event:
        events_.push_back(
            ReceivedEvent{std::string(window_label), message.name, parse_or_text(message.json)});
        // A copy is kept so that the listener can be called after the lock is released, while the
        // list may grow.
        event = events_.back();
        listener = event_listener_;
        break;
      case PageMessage::Kind::channel:
        // The list for a channel is created on its first message.
        page->second.channels[message.id].push_back(parse_or_text(message.json));
        break;
    }
    changed_.notify_all();
  }
  if (answer) answer(Reply{message.ok, parse_or_text(message.json)});
  if (listener && event) listener(*event);
}

// started_ is set only after on_started returns, so wait_until_started never reports a start whose
// callback is still running.
std::function<void()> FakeBackend::starting(std::function<void()> on_started) {
  return [this, on_started = std::move(on_started)] {
    on_started();
    std::lock_guard lock(mutex_);
    started_ = true;
    changed_.notify_all();
  };
}

int FakeBackend::run_loop(std::function<void()> on_started) {
  main_thread().post(starting(std::move(on_started)));
  std::unique_lock lock(mutex_);
  // Both conditions are needed: a quit_loop issued before the start callback has run still waits
  // for the start.
  changed_.wait(lock, [this] { return started_ && exit_code_.has_value(); });
  return *exit_code_;
}

void FakeBackend::quit_loop(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: quit_loop(1) followed by quit_loop(0) makes run_loop return 1.
  if (!exit_code_) exit_code_ = code;
  changed_.notify_all();
}

Result<TrayHandles> FakeBackend::create_tray(const TraySpec& spec) {
  Tray tray{spec, desktop_.make_tray_icon(), {}};
  TrayHandles handles{tray.icon, {}, options_.tray_shown};
  // items and spec.items share indexes, which tray_snapshot relies on. With a duplicate id, the
  // vector keeps both entries and the handle map keeps the last one.
  for (const TrayMenuItemSpec& item : spec.items) {
    auto handle = desktop_.make_menu_item();
    tray.items.emplace_back(item.id, handle);
    handles.items.insert_or_assign(item.id, handle);
  }
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
  return handles;
}

Status FakeBackend::open_uri(std::string_view uri) {
  std::lock_guard lock(mutex_);
  opened_uris_.emplace_back(uri);
  return {};
}

Status FakeBackend::restart_process(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  restarts_.push_back(args);
  return {};
}

bool FakeBackend::wait_until_started(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return started_; });
}

std::optional<int> FakeBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void FakeBackend::send_from_page(const std::string& label, std::string message) {
  // The page's origin as it is when the page sends the message.
  std::shared_ptr<PageHost> host;
  bool app_origin = true;
  {
    std::lock_guard lock(mutex_);
    auto page = pages_.find(label);
    if (page == pages_.end()) return;
    host = page->second.host;
    app_origin = page->second.app_origin;
  }
  // The host is captured by value, so delivery still works if the page is removed before the task
  // runs. A message for an unknown label is dropped silently.
  main_thread().post([host, label, app_origin, message = std::move(message)] {
    host->on_page_message(label, message, app_origin);
  });
}

// ready is sent at most once per page load; reload_page clears the flag so the new page can
// announce again.
void FakeBackend::announce(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto page = pages_.find(label);
    if (page == pages_.end() || page->second.announced) return;
    page->second.announced = true;
  }
  send_from_page(label, R"({"kind":"ready"})");
}

std::future<FakeBackend::Reply> FakeBackend::invoke(std::string_view window_label,
                                                    std::string_view command, ojson args) {
  // The promise is shared so that the callback can be copied into std::function.
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = promise->get_future();
  invoke(window_label, command, std::move(args),
         [promise](Reply answer) { promise->set_value(std::move(answer)); });
  return reply;
}

void FakeBackend::invoke(std::string_view window_label, std::string_view command, ojson args,
                         std::function<void(Reply)> done) {
  const std::string label(window_label);
  // The page is announced before the call, so the host sees ready before any invoke, as a real
  // page would do.
  announce(label);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto page = pages_.find(label);
    if (page != pages_.end()) {
      id = next_call_id_++;
      page->second.calls.emplace(id, std::move(done));
    }
  }
  // When no page is found, the error reply is given at once on the caller's thread, not on the
  // main thread.
  if (id == 0) {
    done(Reply{false, ojson("no window " + label)});
    return;
  }
  send_from_page(label, invoke_message_text(id, command, args));
}

void FakeBackend::page_ready(std::string_view window_label) {
  announce(std::string(window_label));
}

void FakeBackend::reload_page(std::string_view window_label) {
  const std::string label(window_label);
  // Runs on the main thread and waits, so the reset takes place in order with messages already
  // posted.
  static_cast<void>(main_thread().run_and_wait([&]() -> Status {
    std::shared_ptr<PageHost> host;
    std::map<std::uint64_t, std::function<void(Reply)>> lost;
    {
      std::lock_guard lock(mutex_);
      auto page = pages_.find(label);
      if (page == pages_.end()) return {};
      lost.swap(page->second.calls);
      page->second.channels.clear();
      page->second.announced = false;
      host = page->second.host;
    }
    // Calls that were pending fail with "the page was replaced" before the host is told of the
    // reset, so no caller waits forever.
    for (auto& [id, call] : lost) call(Reply{false, ojson(std::string(kPageReplacedText))});
    host->on_page_reset(label);
    return {};
  }));
  if (options_.pages_ready_at_start) announce(label);
}

void FakeBackend::set_page_origin(std::string_view window_label, bool app_origin) {
  std::lock_guard lock(mutex_);
  if (auto page = pages_.find(window_label); page != pages_.end()) {
    page->second.app_origin = app_origin;
  }
}

void FakeBackend::set_event_listener(std::function<void(const ReceivedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  event_listener_ = std::move(listener);
}

std::vector<FakeBackend::ReceivedEvent> FakeBackend::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FakeBackend::ReceivedEvent> FakeBackend::events(std::string_view window_label) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedEvent> out;
  for (const ReceivedEvent& event : events_) {
    if (event.window == window_label) out.push_back(event);
  }
  return out;
}

bool FakeBackend::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

std::vector<ojson> FakeBackend::channel_messages(std::string_view window_label,
                                                 std::uint64_t channel_id) const {
  std::lock_guard lock(mutex_);
  auto page = pages_.find(window_label);
  if (page == pages_.end()) return {};
  auto channel = page->second.channels.find(channel_id);
  if (channel == page->second.channels.end()) return {};
  return channel->second;
}

std::size_t FakeBackend::stray_replies() const {
  std::lock_guard lock(mutex_);
  return stray_replies_;
}

FakeBackend::TraySnapshot FakeBackend::tray_snapshot() const {
  std::optional<Tray> tray;
  {
    std::lock_guard lock(mutex_);
    tray = tray_;
  }
  TraySnapshot snapshot;
  if (!tray) return snapshot;
  snapshot.exists = true;
  snapshot.id = tray->spec.id;
  snapshot.icon = tray->spec.icon;
  snapshot.tooltips = tray->icon->tooltips();
  snapshot.tooltip = tray->icon->tooltip().value_or(tray->spec.tooltip);
  for (std::size_t i = 0; i < tray->items.size(); ++i) {
    // The tooltip falls back to the spec's tooltip until one is set on the icon, and an item
    // counts as enabled unless it was turned off.
    snapshot.items.push_back(TrayItemState{tray->spec.items[i].id, tray->spec.items[i].label,
                                           tray->items[i].second->enabled().value_or(true)});
  }
  return snapshot;
}

Status FakeBackend::click_tray_item(std::string_view item_id) {
  std::function<void(std::string_view)> on_menu;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return fail("there is no tray");
    on_menu = tray_->spec.on_menu;
    for (const auto& [id, item] : tray_->items) known = known || id == item_id;
  }
  if (!known) return fail("the tray has no item " + std::string(item_id));
  const std::string id(item_id);
  // The menu handler runs on the main thread; this call blocks until the handler returns.
  return main_thread().run_and_wait([&]() -> Status {
    if (on_menu) on_menu(id);
    return {};
  });
}

bool FakeBackend::request_close(std::string_view window_label) {
  const std::string label(window_label);
  auto window = fake_window(label);
  // A window that refuses to close keeps its page, and the host is not told.
  if (!window || !window->request_close()) return false;
  desktop_.remove_window(label);
  // The window leaves the desktop first; the page is then erased and the host told on the main
  // thread, after messages already posted.
  static_cast<void>(main_thread().run_and_wait([&]() -> Status {
    std::shared_ptr<PageHost> host;
    {
      std::lock_guard lock(mutex_);
      auto page = pages_.find(label);
      if (page == pages_.end()) return {};
      host = page->second.host;
      pages_.erase(page);
    }
    host->on_window_closed(label);
    return {};
  }));
  return true;
}

std::vector<std::string> FakeBackend::opened_uris() const {
  std::lock_guard lock(mutex_);
  return opened_uris_;
}

std::vector<std::vector<std::string>> FakeBackend::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::future<Result<int>> run_in_background(App& app, RunEventHandler on_run_event) {
  // The app is captured by reference and must outlive the returned future.
  return std::async(std::launch::async, [&app, on_run_event = std::move(on_run_event)] {
    return app.run(on_run_event);
  });
}

}  // namespace kv::host
