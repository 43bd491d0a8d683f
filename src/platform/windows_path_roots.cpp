#include "platform/windows_path_roots.h"

#include <algorithm>

namespace kv::platform {
namespace {

constexpr std::size_t kNone = std::wstring_view::npos;

// Where the name that starts at `at` ends: the next backslash, or the end of the path.
std::size_t name_end(std::wstring_view path, std::size_t at) {
  const std::size_t end = path.find(L'\\', at);
  return end == kNone ? path.size() : end;
}

// "server\share" from `at` on: where the share's name ends, or kNone when either name is
// missing.
std::size_t share_end(std::wstring_view path, std::size_t at) {
  const std::size_t server_end = name_end(path, at);
  if (server_end == at || server_end == path.size()) return kNone;
  const std::size_t end = name_end(path, server_end + 1);
  return end == server_end + 1 ? kNone : end;
}

bool is_drive_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool names_unc(std::wstring_view name) {
  return name.size() == 3 && (name[0] == L'U' || name[0] == L'u') &&
         (name[1] == L'N' || name[1] == L'n') && (name[2] == L'C' || name[2] == L'c');
}

// Where the root ends (before its closing backslash), or kNone. `path` uses backslashes only.
std::size_t root_end(std::wstring_view path) {
  // "\\?\" (verbatim) and "\\.\" (device): the volume or drive name, or "UNC\server\share".
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
    constexpr std::size_t kPrefix = 4;
    const std::size_t first_end = name_end(path, kPrefix);
    if (first_end == kPrefix) return kNone;
    if (names_unc(path.substr(kPrefix, first_end - kPrefix))) {
      return first_end == path.size() ? kNone : share_end(path, first_end + 1);
    }
    return first_end;
  }
  if (path.starts_with(L"\\\\")) return share_end(path, 2);
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && path[2] == L'\\') {
    return 2;
  }
  return kNone;  // relative, drive-relative ("C:dir") or rooted on the current drive ("\dir")
}

}  // namespace

std::optional<WindowsFolderChain> windows_folder_chain(std::wstring_view path) {
  std::wstring text(path);
  // Windows takes a slash for a backslash everywhere but in the verbatim form.
  if (!text.starts_with(L"\\\\?\\")) std::replace(text.begin(), text.end(), L'/', L'\\');
  const std::size_t end = root_end(text);
  if (end == kNone) return std::nullopt;

  WindowsFolderChain chain;
  chain.root = text.substr(0, end) + L'\\';
  std::wstring folder = text.substr(0, end);
  for (std::size_t at = end; at < text.size();) {
    const std::size_t name_start = at + 1;  // `at` is a backslash
    const std::size_t next = name_end(text, name_start);
    if (next > name_start) {
      folder += L'\\';
      folder.append(text, name_start, next - name_start);
      chain.folders.push_back(folder);
    }
    at = next;
  }
  return chain;
}

}  // namespace kv::platform
