// The administrator test on Windows: "net session", which only an administrator may run, and the
// process's token where "net session" cannot answer.
#include <array>
#include <string>

#include "platform/process.h"
#include "platform/windows/win32.h"
#include "platform/windows/windows_process.h"

namespace kv::platform {

Command net_session_command() {
  Command command;
  std::array<wchar_t, MAX_PATH + 1> folder{};
  const UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (length > 0 && length < folder.size()) {
    command.program = std::filesystem::path(std::wstring(folder.data(), length)) / L"net.exe";
  } else {
    command.program = L"net";
  }
  command.args = {"session"};
  command.output = ChildOutput::null_device;
  command.no_window = true;  // a console program: without the flag a console window flashes up
  return command;
}

bool token_in_administrators() {
  std::array<BYTE, SECURITY_MAX_SID_SIZE> sid{};
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid.data(), &size)) return false;
  // The calling thread's token: a group that a filtered token holds for denying only does not
  // count.
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, sid.data(), &member) != FALSE && member != FALSE;
}

bool elevated_by_net_session(const CommandRunner& run,
                             const std::function<bool()>& in_administrators) {
  const auto exit_code = run(net_session_command());
  if (exit_code && *exit_code == 0) return true;
  return in_administrators();
}

bool is_process_elevated() {
  return elevated_by_net_session(run_and_wait, token_in_administrators);
}

}  // namespace kv::platform
