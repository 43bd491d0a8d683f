// A fresh folder under the system's temporary folder, removed with its content at the end.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/posix_shims.h"

namespace kv::testing {

class TempDir {
 public:
  TempDir() { path_ = make_temp_dir("kvtest-"); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    remove_tree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  // Each folder is read once and whatever cannot go stays: a file still held by another process
  // (under Wine, a console host that a child left behind) must not keep the test from ending, as
  // a remove_all that keeps retrying would.
  static void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
      std::vector<std::filesystem::path> children;
      for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
           it.increment(ec)) {
        children.push_back(it->path());
      }
      for (const auto& child : children) remove_tree(child);
    }
    std::filesystem::remove(path, ec);
  }

  std::filesystem::path path_;
};

}  // namespace kv::testing
