// The per-user application-data folders of this program (roaming: settings and profile;
// local: the sing-box folder; cache: what can be made again), each already joined with the
// application identifier.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/product.h"
#include "util/result.h"

namespace kv::platform {

// The text of a folder lookup that finds no folder.
inline constexpr std::string_view kUnknownPathText = "unknown path";

class AppDirs {
 public:
  virtual ~AppDirs() = default;
  virtual Result<std::filesystem::path> roaming_app_data_dir() const = 0;
  virtual Result<std::filesystem::path> local_app_data_dir() const = 0;
  virtual Result<std::filesystem::path> cache_app_data_dir() const = 0;
};

// The folders of the current user on this operating system.
std::unique_ptr<AppDirs> make_system_app_dirs();

// The current user's base folders, not joined with any identifier: for data kept on this machine
// (Linux: $XDG_DATA_HOME, else ~/.local/share; Windows: %LOCALAPPDATA%) and for caches (Linux:
// $XDG_CACHE_HOME, else ~/.cache; Windows: %LOCALAPPDATA%).
Result<std::filesystem::path> user_data_base_dir();
Result<std::filesystem::path> user_cache_base_dir();

// Folders fixed by the caller (tests, tools); without a cache folder its lookup finds none.
class FixedAppDirs final : public AppDirs {
 public:
  FixedAppDirs(Result<std::filesystem::path> roaming, Result<std::filesystem::path> local,
               Result<std::filesystem::path> cache = fail(std::string(kUnknownPathText)))
      : roaming_(std::move(roaming)), local_(std::move(local)), cache_(std::move(cache)) {}
  Result<std::filesystem::path> roaming_app_data_dir() const override { return roaming_; }
  Result<std::filesystem::path> local_app_data_dir() const override { return local_; }
  Result<std::filesystem::path> cache_app_data_dir() const override { return cache_; }

 private:
  Result<std::filesystem::path> roaming_;
  Result<std::filesystem::path> local_;
  Result<std::filesystem::path> cache_;
};

}  // namespace kv::platform
