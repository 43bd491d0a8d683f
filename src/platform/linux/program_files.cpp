/*
 * Tells whether a path, with links followed, names a regular file with any execute bit set.
 */
#include "platform/program_files.h"

#include <sys/stat.h>

namespace kv::platform {

bool is_program_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace kv::platform
