// How an absolute Windows path begins, and the folders below that beginning. Pure text functions,
// built on every system so that their tests run everywhere: the Windows folder creation walks
// the chain they give instead of std::filesystem's root_path(), which mingw's libstdc++ gets
// wrong for shares ("\\server\share\..." becomes a folder "\server" on the current drive).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// An absolute path split for a folder-by-folder walk: the root, which exists or not as a whole
// (a drive, a share), and each folder below it from the top down, each as a full path.
struct WindowsFolderChain {
  std::wstring root;                  // ends with a backslash
  std::vector<std::wstring> folders;  // e.g. "C:\a", "C:\a\b" for "C:\a\b"
};

// The root and folders of an absolute path in one of these forms (a slash counts as a backslash
// except in the verbatim forms, which Windows takes as they are):
//   "C:\...",  "\\server\share\...",  "\\?\C:\...",  "\\?\UNC\server\share\...",
//   "\\?\Volume{...}\...", and the device forms "\\.\C:\..." and "\\.\UNC\server\share\...".
// Empty names between separators are skipped; "." and ".." must already be resolved (the
// system's full-path call does that for the non-verbatim forms). Nothing for a path that is not
// absolute in one of these forms: "C:dir", "\dir", a share without its name ("\\server").
std::optional<WindowsFolderChain> windows_folder_chain(std::wstring_view path);

}  // namespace kv::platform
