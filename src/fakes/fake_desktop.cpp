/*
 * Gives tests a headless desktop whose fake icon, menu items and windows carry every call over to
 * one main thread, as a real backend would. FakeMainThread runs queued jobs in order on its own
 * thread; run_and_wait blocks for a job's Status, while post only queues. Each fake handle's
 * operation goes through FakeHandle::perform, which on that thread records the call, runs the
 * test's hook, then fails as configured or applies its effect under the handle's lock. FakeDesktop
 * keeps the windows by label and lets go of their event handlers when it is destroyed, so a
 * handler that holds its own window does not keep it alive.
 */
#include "fakes/fake_desktop.h"

#include <algorithm>
#include <utility>

namespace kv::host {

// thread_ is declared after the mutex, queue and flag that loop() uses, so they exist before the
// thread starts; id_ comes after thread_, so get_id() reads a started thread.
FakeMainThread::FakeMainThread() : thread_([this] { loop(); }), id_(thread_.get_id()) {}

FakeMainThread::~FakeMainThread() {
  stop();
}

void FakeMainThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool FakeMainThread::is_main_thread() const {
  return std::this_thread::get_id() == id_;
}

Status FakeMainThread::run_and_wait(std::function<Status()> task) {
  // On the main thread the task runs inline: queuing it there would wait on a loop that cannot run
  // until this call returns.
  if (is_main_thread()) return task();
  std::future<Status> done;
  {
    std::lock_guard lock(mutex_);
    // After stop() a task is refused rather than queued, since nothing would ever run it.
    if (stopping_) return fail("the main thread has stopped");
    Job& job = queue_.emplace_back(Job{std::move(task), std::promise<Status>()});
    done = job.done->get_future();
  }
  wake_.notify_one();
  return done.get();
}

bool FakeMainThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // After stop() a posted task is dropped, and the false result is the caller's only sign of it.
    if (stopping_) return false;
    queue_.push_back(Job{[task = std::move(task)]() -> Status {
                           task();
                           return {};
                         },
                         std::nullopt});
  }
  wake_.notify_one();
  return true;
}

void FakeMainThread::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The loop ends only when stopping and the queue is empty, so jobs queued before stop()
      // still run before the join.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Status status;
    // An exception leaving the thread function would call std::terminate; here it becomes a failed
    // Status for a waiting caller, and is discarded for a posted task.
    try {
      status = job.task();
    } catch (...) {
      status = fail("the task on the main thread threw");
    }
    if (job.done) job.done->set_value(std::move(status));
  }
}

FakeHandle::FakeHandle(std::shared_ptr<MainThread> main) : main_(std::move(main)) {}

void FakeHandle::fail(std::string_view operation, std::string text) {
  std::lock_guard lock(mutex_);
  // A second fail() for the same operation replaces the earlier text.
  failures_.insert_or_assign(std::string(operation), std::move(text));
}

void FakeHandle::set_on_call(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_call_ = std::move(hook);
}

std::vector<FakeHandle::Call> FakeHandle::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeHandle::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(calls_.size());
  for (const Call& call : calls_) names.push_back(call.operation);
  return names;
}

std::size_t FakeHandle::call_count(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count(calls_, operation, &Call::operation));
}

Status FakeHandle::perform(std::string_view operation, const std::function<void()>& effect) {
  // Capturing by reference works because run_and_wait returns only after the task has run or been
  // refused.
  return main_->run_and_wait([&]() -> Status {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // The call is recorded before any failure is checked, so call_count includes calls that
      // failed.
      calls_.push_back(Call{std::string(operation), std::this_thread::get_id()});
      hook = on_call_;
    }
    // The hook runs without mutex_ held, so it may call fail(), calls() or other methods of this
    // handle, which lock the same non-recursive mutex.
    if (hook) hook();
    std::lock_guard lock(mutex_);
    // A closed object fails with its gone text ahead of any configured failure.
    if (gone_) return kv::fail(*gone_);
    if (auto failure = failures_.find(operation); failure != failures_.end()) {
      return kv::fail(failure->second);
    }
    // The effect runs with mutex_ held, so it must only touch fields and must not call anything
    // that locks mutex_.
    effect();
    return {};
  });
}

Status FakeTrayIcon::set_tooltip(std::string_view text) {
  return perform("set_tooltip", [&] { tooltips_.emplace_back(text); });
}

Status FakeTrayIcon::remove() {
  return perform("remove", [&] { removed_ = true; });
}

bool FakeTrayIcon::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<std::string> FakeTrayIcon::tooltips() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

std::optional<std::string> FakeTrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  if (tooltips_.empty()) return std::nullopt;
  return tooltips_.back();
}

Status FakeMenuItem::set_enabled(bool enabled) {
  return perform("set_enabled", [&] { enabled_ = enabled; });
}

std::optional<bool> FakeMenuItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

FakeWindow::FakeWindow(std::shared_ptr<MainThread> main, Flags flags)
    : FakeHandle(std::move(main)), flags_(flags) {}

Status FakeWindow::show() {
  return perform("show", [&] { flags_.visible = true; });
}

Status FakeWindow::hide() {
  return perform("hide", [&] {
    flags_.visible = false;
    flags_.focused = false;
  });
}

Status FakeWindow::unminimize() {
  return perform("unminimize", [&] { flags_.minimized = false; });
}

Status FakeWindow::set_focus() {
  return perform("set_focus", [&] { flags_.focused = true; });
}

Result<bool> FakeWindow::is_visible() {
  bool visible = false;
  // Queries go through perform too, so they are recorded and can be made to fail like actions.
  if (auto done = perform("is_visible", [&] { visible = flags_.visible; }); !done) {
    return kv::fail(done.error());
  }
  return visible;
}

Result<bool> FakeWindow::is_minimized() {
  bool minimized = false;
  if (auto done = perform("is_minimized", [&] { minimized = flags_.minimized; }); !done) {
    return kv::fail(done.error());
  }
  return minimized;
}

Result<bool> FakeWindow::is_focused() {
  bool focused = false;
  if (auto done = perform("is_focused", [&] { focused = flags_.focused; }); !done) {
    return kv::fail(done.error());
  }
  return focused;
}

Result<std::string> FakeWindow::title() {
  std::string title;
  if (auto done = perform("title", [&] { title = title_; }); !done) return kv::fail(done.error());
  return title;
}

Result<WindowSize> FakeWindow::inner_size() {
  WindowSize size;
  if (auto done = perform("inner_size", [&] { size = inner_size_; }); !done) {
    return kv::fail(done.error());
  }
  return size;
}

Result<double> FakeWindow::scale_factor() {
  // The call is recorded and can fail, but the value is fixed at 1.0.
  if (auto done = perform("scale_factor", [] {}); !done) return kv::fail(done.error());
  return 1.0;
}

void FakeWindow::on_event(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void FakeWindow::set_title(std::string title) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
}

void FakeWindow::set_inner_size(WindowSize size) {
  std::lock_guard lock(mutex_);
  inner_size_ = size;
}

bool FakeWindow::request_close() {
  bool closed = false;
  // If the main thread refuses the task, closed stays false.
  static_cast<void>(main_thread().run_and_wait([&]() -> Status {
    // A window that is already closed ignores the request and reports false.
    if (this->closed()) return {};
    WindowEvent request{WindowEvent::Kind::close_requested};
    dispatch(request);
    if (request.close_prevented) return {};
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      // Clearing the flags leaves the window hidden, unminimised and unfocused.
      flags_ = Flags{};
      // gone_ is set before the destroyed event, so a handler that calls an operation from that
      // event gets a failure.
      gone_ = "the window has been closed";
    }
    WindowEvent gone{WindowEvent::Kind::destroyed};
    dispatch(gone);
    closed = true;
    // The caller holds the window, so dropping the handlers cannot end it here.
    drop_handlers();
    return {};
  }));
  return closed;
}

void FakeWindow::drop_handlers() {
  std::vector<WindowEventHandler> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(handlers_);
  }
  // `dropped` goes out of scope after the lock: it may hold the last reference to this window.
}

bool FakeWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakeWindow::dispatch(WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    // Handlers run on a copy, so a handler may call on_event or drop_handlers without deadlocking
    // or changing the vector being iterated.
    handlers = handlers_;
  }
  for (const WindowEventHandler& handler : handlers) handler(event);
}

FakeWindow::Flags FakeWindow::flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

void FakeWindow::set_flags(Flags flags) {
  std::lock_guard lock(mutex_);
  flags_ = flags;
}

FakeDesktop::FakeDesktop(std::shared_ptr<MainThread> main)
    : own_main_(main ? nullptr : std::make_shared<FakeMainThread>()),
      main_(main ? std::move(main) : own_main_) {}

FakeDesktop::~FakeDesktop() {
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
  }
  // The handlers are released outside the desktop's lock; the windows themselves go when the
  // swapped map leaves scope.
  for (auto& [label, window] : windows) window->drop_handlers();
}

std::shared_ptr<FakeWindow> FakeDesktop::add_window(std::string label, FakeWindow::Flags flags) {
  auto window = std::make_shared<FakeWindow>(main_, flags);
  std::lock_guard lock(mutex_);
  // A window already under the label is replaced in the map but lives on while anything else holds
  // it.
  windows_.insert_or_assign(std::move(label), window);
  return window;
}

void FakeDesktop::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

std::shared_ptr<FakeTrayIcon> FakeDesktop::make_tray_icon() {
  return std::make_shared<FakeTrayIcon>(main_);
}

std::shared_ptr<FakeMenuItem> FakeDesktop::make_menu_item() {
  return std::make_shared<FakeMenuItem>(main_);
}

std::shared_ptr<Window> FakeDesktop::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  // An unknown or removed label gives a null pointer.
  if (found == windows_.end()) return nullptr;
  return found->second;
}

}  // namespace kv::host
