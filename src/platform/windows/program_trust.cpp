// Which sing-box an elevated process may run: one that only administrators could have put or
// changed where it lies.
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system_error.h"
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

// Whether the object's access list (as `got` the call that read it answered) lets a
// non-administrator change it; an unreadable list counts as a yes.
bool others_may_write(DWORD got, PACL dacl, PSECURITY_DESCRIPTOR descriptor) {
  if (got != ERROR_SUCCESS) return true;
  const bool open = acl_lets_others_write(dacl);
  ::LocalFree(descriptor);
  return open;
}

bool others_may_write(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &dacl, nullptr, &descriptor);
  return others_may_write(got, dacl, descriptor);
}

bool others_may_write(const FileHandle& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(file.native(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr, &descriptor);
  return others_may_write(got, dacl, descriptor);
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

Result<FileHandle> open_program_file(const fs::path& path) {
  // Read access makes the sharing count: while the handle is open nobody may write, delete or
  // rename the file, and CreateProcessW's own open (read and run, sharing read and delete) still
  // succeeds. A folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_system_error_text());
  return FileHandle(file);
}

Result<FileHandle> open_trusted_program_file(const fs::path& path) {
  auto held = open_program_file(path);
  if (!held || !process_is_elevated()) return held;
  // The held file cannot be swapped any more; its folder is asked by name (Windows does not
  // rename a folder that holds an open file).
  if (others_may_write(*held) || others_may_write(path.parent_path())) {
    return fail("users other than the administrators may change " + path_to_utf8(path));
  }
  return held;
}

}  // namespace kv::platform
