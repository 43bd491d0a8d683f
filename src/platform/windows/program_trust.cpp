// Which sing-box an elevated process may run: one that only administrators could have put or
// changed where it lies.
#include "platform/process.h"
#include "platform/windows/win32.h"
#include "platform/windows/windows_process.h"

// aclapi.h and sddl.h need <windows.h> first.
#include <aclapi.h>
#include <sddl.h>

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// The rights that let someone replace the program or what the folder holds.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// NT SERVICE\TrustedInstaller, which owns the system's own program folders.
constexpr const wchar_t* kTrustedInstallerSid =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool is_administrative(PSID sid) {
  if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
      ::IsWellKnownSid(sid, WinLocalSystemSid)) {
    return true;
  }
  PSID trusted_installer = nullptr;
  if (!::ConvertStringSidToSidW(kTrustedInstallerSid, &trusted_installer)) return false;
  const bool same = ::EqualSid(sid, trusted_installer) != FALSE;
  ::LocalFree(trusted_installer);
  return same;
}

bool process_is_elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool asked =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != FALSE;
  ::CloseHandle(token);
  return asked && elevation.TokenIsElevated != 0;
}

// Whether the object's access list lets a non-administrator change it; an unreadable list counts
// as a yes.
bool others_may_write(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  const bool open = acl_lets_others_write(dacl);
  ::LocalFree(descriptor);
  return open;
}

}  // namespace

bool acl_lets_others_write(const ACL* acl) {
  if (acl == nullptr) return true;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(const_cast<ACL*>(acl), i, &entry)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only handed down to what the folder will hold do not apply to it.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    if (!is_administrative(&allowed->SidStart)) return true;
  }
  return false;
}

bool is_trusted_program_file(const fs::path& path) {
  if (!process_is_elevated()) return true;
  return !others_may_write(path) && !others_may_write(path.parent_path());
}

}  // namespace kv::platform
