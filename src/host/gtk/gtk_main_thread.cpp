/*
 * Runs work on the GTK main thread for callers on any thread, and provides small helpers that
 * match URIs against an origin and turn an RGBA image into a pixbuf. The constructor records the
 * current thread's id as the main thread. post adds a task to a queue that it shares with idle
 * sources, and schedules at most one source until that source drains the queue. run_and_wait
 * either runs the task inline or blocks on a promise that the queued task fulfils. stop keeps
 * draining until the queue is empty, and after that post refuses new tasks.
 */
#include <cstdio>
#include <exception>
#include <future>
#include <utility>

#include "host/gtk/gtk_internal.h"

namespace kv::host::gtk {

bool is_on_origin(std::string_view uri, std::string_view origin) {
  return uri == origin ||
         (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
}

bool is_app_origin(std::string_view uri) {
  return is_on_origin(uri, kAppOrigin);
}

// Returns null for an empty image or one whose byte count is not width × height × 4 (a 2×3 image
// needs 24 bytes); otherwise it returns a new pixbuf that the caller must unref, with rows packed
// at width × 4 bytes.
GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  const std::size_t expected = std::size_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != expected) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  // The pixbuf holds its own reference to the bytes, so this one can be dropped.
  g_bytes_unref(bytes);
  return pixbuf;
}

GtkMainThread::GtkMainThread()
    : id_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {}

GtkMainThread::~GtkMainThread() {
  std::lock_guard lock(queue_->mutex);
  queue_->stopped = true;
  queue_->tasks.clear();
}

bool GtkMainThread::is_main_thread() const {
  return std::this_thread::get_id() == id_;
}

Status GtkMainThread::run_and_wait(std::function<Status()> task) {
  // On the main thread the task runs inline; queuing it would block forever, because the idle
  // source could not run while this thread waits.
  if (is_main_thread()) return task();
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  const bool queued = post([&task, &done] {
    try {
      done.set_value(task());
    } catch (...) {
      done.set_value(fail("the task on the main thread failed"));
    }
  });
  if (!queued) return fail("the main thread has stopped");
  return result.get();
}

bool GtkMainThread::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopped) return false;
    queue_->tasks.push_back(std::move(task));
    // Only the first post since the last drain adds an idle source; later posts are picked up by
    // that same source.
    schedule = !queue_->scheduled;
    queue_->scheduled = true;
  }
  if (schedule) {
    // The source holds its own reference to the queue, so it may outlive this object.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainThread::drain, new std::shared_ptr<Queue>(queue_),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
  }
  return true;
}

gboolean GtkMainThread::drain(gpointer data) {
  run_all(**static_cast<std::shared_ptr<Queue>*>(data));
  return G_SOURCE_REMOVE;
}

void GtkMainThread::run_all(Queue& queue) {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue.mutex);
    tasks.swap(queue.tasks);
    // Clearing the flag under the lock means a task posted while this batch runs schedules a fresh
    // source.
    queue.scheduled = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "karvessa host: a task on the main thread failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "karvessa host: a task on the main thread failed\n");
    }
  }
}

void GtkMainThread::stop() {
  // Tasks queued before the stop still run (their callers may be waiting); tasks they queue in
  // turn too, until none is left.
  for (;;) {
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->tasks.empty()) {
        queue_->stopped = true;
        return;
      }
    }
    run_all(*queue_);
  }
}

}  // namespace kv::host::gtk
