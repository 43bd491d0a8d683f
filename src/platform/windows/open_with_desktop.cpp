// open_with_desktop on Windows: ShellExecuteExW with the "open" verb.
#include <string>

#include "platform/open_with_desktop.h"
#include "platform/system_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"

// shellapi.h and objbase.h need <windows.h> first.
#include <objbase.h>
#include <shellapi.h>

namespace kv::platform {
namespace {

// The shell may hand the start to extensions that need COM on the calling thread. A thread that
// already has another apartment keeps it; the start works there too.
class ComForThisCall {
 public:
  ComForThisCall()
      : initialized_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComForThisCall(const ComForThisCall&) = delete;
  ComForThisCall& operator=(const ComForThisCall&) = delete;
  ~ComForThisCall() {
    if (initialized_) ::CoUninitialize();
  }

 private:
  bool initialized_;
};

}  // namespace

bool can_start_installers() {
  return true;
}

Status open_with_desktop(const std::filesystem::path& program, const std::string& parameters) {
  const ComForThisCall com;
  const std::wstring wide_parameters = to_wide(parameters);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the caller ends the program right after the start, so the shell must finish
  // starting before it returns. NO_UI: a failure comes back as an error, not as a message box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpParameters = wide_parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return fail(last_system_error_text());
  return {};
}

}  // namespace kv::platform
