// A minimal ZIP reader for update archives: stored and deflated entries of a single-part,
// non-ZIP64, unencrypted archive, extracted below one folder and never outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv::updater {

// More than this in all entries together is refused before anything is written.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{1} << 30;

// Refuses an entry name that is empty, not UTF-8, absolute, has a backslash, a colon (drive
// letters, alternate streams), a NUL, or an empty, "." or ".." component.
Status check_entry_name(std::string_view name);

// Extracts every entry below `dest` (an existing folder). All entries are checked first; the
// files written are returned in archive order (folders are created but not listed).
Result<std::vector<std::filesystem::path>> extract_zip(std::string_view bytes,
                                                       const std::filesystem::path& dest);

}  // namespace kv::updater
