#include "platform/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "platform/linux/fd_closer.h"
#include "platform/system_error.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all bytes, continuing after short writes and interrupted calls.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A name for the temporary file that no other writer (thread or process) picks at the same time.
std::string temporary_name(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random_part = 0;
  if (::getrandom(&random_part, sizeof random_part, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof random_part)) {
    random_part = 0;
  }
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%llu-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(random_part));
  return "." + target.filename().string() + suffix;
}

// An existing folder, or a link to one, is fine; anything else is not.
Status expect_folder(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return fail(last_system_error_text());
  if (!S_ISDIR(info.st_mode)) return fail(system_error_text(ENOTDIR));
  return {};
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_system_error_text());
  FdCloser closer(fd);

  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  // Read to the end rather than trusting the size: files under /proc report 0 and a file can
  // grow while it is read.
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

Status create_dirs(const std::filesystem::path& dir) {
  // Made with mode 0700, which no umask opens to others: a folder this program makes is the
  // user's alone, as the XDG base directory rules ask of the base folders. A folder that exists
  // keeps its mode.
  int code = ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
  if (code == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = create_dirs(dir.parent_path()); !made) return made;
    code = ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
  }
  if (code == EEXIST) return expect_folder(dir);
  if (code != 0) return fail(system_error_text(code));
  return {};
}

Status create_private_dir(const std::filesystem::path& dir) {
  if (auto made = create_dirs(dir); !made) return made;
  // An existing folder (made by an earlier version, or by a library first) is tightened.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return fail(last_system_error_text());
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(last_system_error_text());
  }
  return {};
}

Result<bool> create_new_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(last_system_error_text());
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!path.has_filename()) return fail(system_error_text(EISDIR));

  // The kernel applies the umask to 0644, so no file comes out writable by others whatever the
  // umask; owner-only files are made 0600 explicitly below.
  const mode_t mode = owner_only ? 0600 : 0644;
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder / temporary_name(path);
    fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(last_system_error_text());

  FdCloser closer(fd);
  // `code` is taken before the clean-up calls can change errno.
  const auto give_up = [&](int code) -> Status {
    closer.close_now();
    ::unlink(temporary.c_str());
    return fail(system_error_text(code));
  };

  if (owner_only && ::fchmod(fd, 0600) != 0) return give_up(errno);
  if (!write_all(fd, bytes)) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  if (closer.close_now() != 0) return give_up(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);

  // Make the rename itself durable. File systems that cannot sync a folder answer EINVAL; that is
  // not a failure of this write.
  const int folder_fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return fail(last_system_error_text());
  FdCloser folder_closer(folder_fd);
  if (::fsync(folder_fd) != 0 && errno != EINVAL) return fail(last_system_error_text());
  return {};
}

}  // namespace kv::platform
