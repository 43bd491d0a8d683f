#include "platform/thread_stack.h"

#include <pthread.h>

#include "platform/system_error.h"

namespace kv::platform {
namespace {

void* run_job(void* job) {
  (*static_cast<const std::function<void()>*>(job))();
  return nullptr;
}

}  // namespace

Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& job) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return fail(system_error_text(e));
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (e == 0) e = pthread_create(&thread, &attr, run_job, const_cast<std::function<void()>*>(&job));
  pthread_attr_destroy(&attr);
  if (e != 0) return fail(system_error_text(e));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kv::platform
