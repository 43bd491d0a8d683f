#include "platform/files.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/system_error.h"
#include "platform/windows/win32.h"
#include "platform/windows_path_roots.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// Closes the handle on every path out of a function, keeping the last error of the failing call.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      const DWORD saved = ::GetLastError();
      ::CloseHandle(handle_);
      ::SetLastError(saved);
    }
  }
  // Closes now and reports whether that worked.
  bool close_now() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle == INVALID_HANDLE_VALUE || ::CloseHandle(handle) != FALSE;
  }

 private:
  HANDLE handle_;
};

// WriteFile takes at most a DWORD per call.
bool write_all(HANDLE file, std::string_view bytes) {
  constexpr std::size_t kMaxChunk = 1u << 30;
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(bytes.size() < kMaxChunk ? bytes.size() : kMaxChunk);
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// A name for the temporary file beside `target` that no other writer (thread or process) picks at
// the same time; a clash is still caught by CREATE_NEW and retried.
std::wstring temporary_name(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  LARGE_INTEGER ticks{};
  ::QueryPerformanceCounter(&ticks);
  return L"." + target.filename().native() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) +
         L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
         std::to_wstring(static_cast<unsigned long long>(ticks.QuadPart));
}

bool is_folder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The absolute form of the path, "." and ".." resolved, from the current folder and drive. A
// verbatim path ("\\?\...") is taken as it is, as the system takes it.
Result<std::wstring> full_path(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\")) return path;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return fail(last_system_error_text());
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);  // the size needed, with the terminating NUL
  }
}

// Another process that holds the target open without delete sharing (a virus scanner, an indexer,
// an editor) makes the rename fail with one of these until it lets go.
bool is_held_by_another(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// Renames the finished temporary file over the target, retrying for about three seconds while
// the target is held by another process. The target is either the old file or the new one at
// every moment; the last error is the system's when it never lets go.
bool move_over(const fs::path& temporary, const fs::path& target) {
  constexpr DWORD kWaitsMs[] = {10, 20, 40, 80, 150, 250, 400, 500, 500, 500, 500};
  for (const DWORD wait : kWaitsMs) {
    if (::MoveFileExW(temporary.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    // A folder in the target's place is refused with the same code: no use waiting for it.
    const DWORD code = ::GetLastError();
    if (!is_held_by_another(code) || is_folder(target.native())) {
      ::SetLastError(code);
      return false;
    }
    ::Sleep(wait);
  }
  return ::MoveFileExW(temporary.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) {
  // Others may go on writing or even delete the file while it is read (sing-box's log).
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_system_error_text());
  HandleCloser closer(file);

  std::string bytes;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  // Read to the end rather than trusting the size: the file can grow while it is read.
  char chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, chunk, sizeof chunk, &got, nullptr))
      return fail(last_system_error_text());
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  return bytes;
}

Status create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  auto full = full_path(dir.native());
  if (!full) return fail(full.error());
  if (is_folder(*full)) return {};
  const std::optional<WindowsFolderChain> chain = windows_folder_chain(*full);
  if (!chain) return fail(system_error_text(ERROR_BAD_PATHNAME));
  // Down from the root, making each missing folder. The root itself (a drive, a share) is not
  // made: when it is missing the first folder below it says why.
  for (const std::wstring& folder : chain->folders) {
    if (is_folder(folder)) continue;
    if (::CreateDirectoryW(folder.c_str(), nullptr)) continue;
    const DWORD code = ::GetLastError();
    // Made by someone else meanwhile; a file in the folder's place fails with the first code.
    if (is_folder(folder)) continue;
    return fail(system_error_text(static_cast<int>(code)));
  }
  return {};
}

// `owner_only` asks for nothing extra on Windows: the files go to the user's own application-data
// folders, whose access list already admits only the user (and the system and administrators),
// and a new file takes that list over.
Status create_private_dir(const fs::path& dir) {
  return create_dirs(dir);
}

// The new folder takes over the access list of the one it is made in (the user's own temporary
// or application-data folder).
Result<bool> create_new_private_dir(const fs::path& dir) {
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return false;
  return fail(system_error_text(static_cast<int>(code)));
}

Status replace_file(const fs::path& path, std::string_view bytes, bool /*owner_only*/) {
  if (!path.has_filename()) return fail(system_error_text(ERROR_INVALID_NAME));
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(L".");

  fs::path temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = folder / temporary_name(path);
    file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return fail(last_system_error_text());

  HandleCloser closer(file);
  // `code` is taken before the clean-up calls can change the last error.
  const auto give_up = [&](DWORD code) -> Status {
    closer.close_now();
    ::DeleteFileW(temporary.c_str());
    return fail(system_error_text(static_cast<int>(code)));
  };

  if (!write_all(file, bytes)) return give_up(::GetLastError());
  if (!::FlushFileBuffers(file)) return give_up(::GetLastError());
  if (!closer.close_now()) return give_up(::GetLastError());
  if (!move_over(temporary, path)) return give_up(::GetLastError());
  return {};
}

}  // namespace kv::platform
