// Whole-file reads and replacing writes with the system's error texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::platform {

Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Creates the folder and its missing parents; an existing folder is fine and keeps its mode. On
// Linux every folder it makes is for the current user only (0700, whatever the umask), as the
// XDG base directory rules ask.
Status create_dirs(const std::filesystem::path& dir);

// The same for a folder of this program's own data, which is also tightened to the current user
// when it exists with a looser mode (Linux: 0700). On Windows the per-user application-data
// folders are already private to the user, and the folder inherits their access list.
Status create_private_dir(const std::filesystem::path& dir);

// Makes one new folder for the current user only (Linux: 0700, whatever the umask) in an
// existing one; gives false when something of that name is there already.
Result<bool> create_new_private_dir(const std::filesystem::path& dir);

// Replaces the file's content as a whole: the bytes go to a temporary file beside it, which is
// flushed to disk and then renamed over the target, so a failed write leaves the old file intact.
// On Windows a target that another process holds open without delete sharing blocks the rename:
// it is retried for about three seconds, then the write fails and the old file stays.
// `owner_only` makes the new file readable and writable by the current user only; otherwise it
// is writable by the user only (Linux: 0644 at most, the umask taking bits away).
Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                    bool owner_only = false);

}  // namespace kv::platform
