#include "platform/app_dirs.h"

// <windows.h> first: the other Windows headers build on it.
#include "platform/windows/win32.h"

#include <shlobj.h>

#include <string>

#include "platform/windows/known_folders.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

Result<fs::path> with_app_identifier(Result<fs::path> base) {
  if (!base) return base;
  return *base / kAppIdentifier;
}

}  // namespace

Result<fs::path> known_folder_path(const GUID& folder_id) {
  wchar_t* raw = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(folder_id, KF_FLAG_DEFAULT, nullptr, &raw);
  fs::path folder;
  if (SUCCEEDED(result) && raw != nullptr) folder = fs::path(std::wstring(raw));
  // The buffer is the caller's to free even when the call fails.
  ::CoTaskMemFree(raw);
  if (folder.empty()) return fail(std::string(kUnknownPathText));
  return folder;
}

// Roaming: %APPDATA% (settings and profile follow the user between machines); local and cache:
// %LOCALAPPDATA% (sing-box's files stay on this machine).
std::unique_ptr<AppDirs> make_system_app_dirs() {
  Result<fs::path> local = with_app_identifier(known_folder_path(FOLDERID_LocalAppData));
  return std::make_unique<FixedAppDirs>(
      with_app_identifier(known_folder_path(FOLDERID_RoamingAppData)), local, local);
}

Result<fs::path> user_data_base_dir() {
  return known_folder_path(FOLDERID_LocalAppData);
}

Result<fs::path> user_cache_base_dir() {
  return known_folder_path(FOLDERID_LocalAppData);
}

}  // namespace kv::platform
