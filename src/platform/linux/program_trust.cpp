// Which program file this program, perhaps running as root, may run: one that nobody but the
// current user and root could have put or changed where it lies. The path is walked one name at
// a time from the root with descriptors, so that what is checked is what is opened and run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>

#include "platform/process.h"
#include "platform/system_error.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

Result<FileHandle> open_at(int folder, const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_system_error_text());
  return FileHandle(fd);
}

Result<struct stat> status_of(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.native(), &info) != 0) return fail(last_system_error_text());
  return info;
}

bool owned_by_us(const struct stat& info) {
  return info.st_uid == 0 || info.st_uid == ::geteuid();
}

bool writable_by_others(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A sticky folder lets others add names but not remove or replace anyone else's (as /tmp).
bool others_may_change_folder(const struct stat& info) {
  return !owned_by_us(info) || (writable_by_others(info) && (info.st_mode & S_ISVTX) == 0);
}

// `folder` holds the file. In a folder that others may add names to, a second name of a file
// could be anyone's name for a program of ours (another user's hard link to a shell, say).
bool others_may_change_file(const struct stat& info, const struct stat& folder) {
  if (!S_ISREG(info.st_mode) || !owned_by_us(info) || writable_by_others(info)) return true;
  return writable_by_others(folder) && info.st_nlink > 1;
}

Result<std::string> link_text(const FileHandle& link) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t size = ::readlinkat(link.native(), "", buffer.data(), buffer.size());
  if (size < 0) return fail(last_system_error_text());
  if (size == 0) return fail(system_error_text(ENOENT));
  if (static_cast<std::size_t>(size) == buffer.size()) return fail(system_error_text(ENAMETOOLONG));
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

// Puts the parts of `path` before the ones still to walk.
void walk_next(const fs::path& path, std::deque<std::string>& rest) {
  std::deque<std::string> parts;
  for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

Result<FileHandle> open_root(struct stat& info) {
  auto root = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  if (!root) return root;
  auto status = status_of(*root);
  if (!status) return fail(status.error());
  info = *status;
  if (others_may_change_folder(info)) return fail("other users may change /");
  return root;
}

}  // namespace

Result<FileHandle> open_trusted_program_file(const fs::path& path) {
  // A relative path is found from this program's working folder, as the start would find it.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(system_error_text(ec.value()));
  std::deque<std::string> rest;
  walk_next(absolute, rest);

  struct stat folder_info {};
  auto folder = open_root(folder_info);
  if (!folder) return folder;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    auto next = open_at(folder->native(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (!next) return next;
    auto info = status_of(*next);
    if (!info) return fail(info.error());
    if (S_ISLNK(info->st_mode)) {
      if (!owned_by_us(*info)) return fail("other users own the link " + name);
      if (++links > kMaxLinks) return fail(system_error_text(ELOOP));
      auto target = link_text(*next);
      if (!target) return fail(target.error());
      const fs::path target_path(*target);
      walk_next(target_path, rest);
      if (target_path.is_absolute()) {
        folder = open_root(folder_info);
        if (!folder) return folder;
      }
      continue;
    }
    if (S_ISDIR(info->st_mode)) {
      if (others_may_change_folder(*info)) return fail("other users may change the folder " + name);
      folder = std::move(next);
      folder_info = *info;
      continue;
    }
    // Anything but a folder or a link ends the walk: it must be the last name.
    if (!rest.empty()) return fail(system_error_text(ENOTDIR));
    if (others_may_change_file(*info, folder_info)) {
      return fail("other users may change the program " + name);
    }
    return next;
  }
  return fail(path.string() + " is not a regular file");
}

Result<FileHandle> open_program_file(const fs::path& path) {
  auto file = open_at(AT_FDCWD, path.c_str(), O_PATH);
  if (!file) return file;
  auto info = status_of(*file);
  if (!info) return fail(info.error());
  if (!S_ISREG(info->st_mode)) return fail(path.string() + " is not a regular file");
  return file;
}

}  // namespace kv::platform
