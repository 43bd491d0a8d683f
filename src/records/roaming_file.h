// The path of a record file in the roaming application-data folder, which is created if missing
// (for the current user only).
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/app_dirs.h"
#include "platform/files.h"
#include "util/result.h"

namespace kv::records {

inline Result<std::filesystem::path> roaming_file_path(const platform::AppDirs& dirs,
                                                       std::string_view file_name) {
  auto dir = dirs.roaming_app_data_dir();
  if (!dir) return fail(dir.error());
  if (auto made = platform::create_private_dir(*dir); !made) return fail(made.error());
  return *dir / file_name;
}

}  // namespace kv::records
