#include "platform/thread_stack.h"

#include <thread>

#include "platform/system_error.h"
#include "platform/windows/win32.h"

namespace kv::platform {
namespace {

DWORD WINAPI run_job(void* job) {
  (*static_cast<const std::function<void()>*>(job))();
  return 0;
}

}  // namespace

Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& job) {
  HANDLE thread =
      CreateThread(nullptr, stack_bytes, run_job, const_cast<std::function<void()>*>(&job),
                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return fail(last_system_error_text());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace kv::platform
