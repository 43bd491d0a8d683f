// The per-user folders that Windows names by a known-folder identifier.
#pragma once

#include <filesystem>

#include "platform/windows/win32.h"
#include "util/result.h"

namespace kv::platform {

// The folder's path (SHGetKnownFolderPath), or kUnknownPathText when the system has none.
Result<std::filesystem::path> known_folder_path(const GUID& folder_id);

}  // namespace kv::platform
