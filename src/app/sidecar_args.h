// The argument forms with which the page may run the sing-box sidecar. The program runs as root
// or an administrator, so sing-box's other commands ("merge OUTPUT", "format -w", "generate",
// "tools ...") would let a page read or write any file with those rights. The page gets exactly
// the forms this program uses itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv::app {

inline constexpr std::string_view kSidecarFormsText =
    "sing-box may only be run with the arguments \"version\", \"check -c FILE\" or \"run -c "
    "FILE\"";
inline constexpr std::string_view kSidecarFileText =
    "the configuration file must be a file in the sing-box folder: ";

// "version", "check -c FILE" or "run -c FILE", where FILE (absolute, or relative to the sing-box
// folder, without "..") is an existing regular file whose real folder, symbolic links resolved,
// is the sing-box folder itself. The arguments to run: FILE replaced by that real path, so that
// sing-box opens the file that was judged.
Result<std::vector<std::string>> admit_sidecar_args(const std::vector<std::string>& args,
                                                    const std::filesystem::path& singbox_dir);

}  // namespace kv::app
