// What the downloaded update is, where its installer goes, and the installer's command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv::updater {

enum class InstallerKind { zip, exe, msi };

// By the first bytes: a ZIP archive, a Windows executable ("MZ") or a compound file (MSI).
Result<InstallerKind> classify_installer(std::string_view bytes);

// A new, empty folder under `parent` with a random name.
Result<std::filesystem::path> create_update_folder(const std::filesystem::path& parent);

// Extracts the ZIP archive into a new folder under `temp_dir` and returns the first entry, in
// archive order, whose extension is "exe" or "msi" (in any letter case). Every entry path is
// checked before anything is written; the new folder is removed again on failure.
Result<std::filesystem::path> extract_first_installer(std::string_view zip_bytes,
                                                      const std::filesystem::path& temp_dir);

// Writes a bare installer to a new folder under `temp_dir`, named for its kind.
Result<std::filesystem::path> write_installer(std::string_view bytes, InstallerKind kind,
                                              const std::filesystem::path& temp_dir);

enum class InstallMode {
  basic_ui,  // the installer's own reduced interface
  quiet,     // no interface at all
  passive,   // a progress bar only
};

// The mode by its name in the application configuration ("basicUi", "quiet" or "passive").
Result<InstallMode> install_mode_by_name(std::string_view name);

// The switches of the NSIS installer (/S silent, /P passive, /R restart the program afterwards)
// or of msiexec for the mode.
std::vector<std::string> install_mode_args(InstallMode mode, bool is_msi);

// The NSIS installer's parameters: mode switches, "/UPDATE", "/ARGS", then this program's
// arguments (without its path) quoted so that CommandLineToArgvW reads them back unchanged
// (platform::quote_windows_argument), also when they hold a "/", which the installer would take
// for a switch; then `extra` as given, joined by spaces.
std::string exe_installer_parameters(InstallMode mode, const std::vector<std::string>& launch_args,
                                     const std::vector<std::string>& extra);

struct InstallerCommand {
  std::string program;
  std::vector<std::string> args;
};

// msiexec installing the package: "/i", the package, the mode switches, "/promptrestart",
// `extra`, then the two public properties that our MSI's relaunch action reads:
// AUTOLAUNCHAPP=True starts the program after the install, and LAUNCHAPPARGS holds its
// arguments, joined by spaces, as one quoted property value (quotes inside are doubled, the
// way msiexec escapes them). msiexec comes from <SYSTEMROOT>\System32 when the system root is
// known, else from the search path.
InstallerCommand msi_command(const std::optional<std::string>& system_root,
                             const std::string& package_path, InstallMode mode,
                             const std::vector<std::string>& extra,
                             const std::vector<std::string>& launch_args);

// Starts the installer and returns once it runs; the caller then ends this program with exit
// code 0 so that the installer can replace it. It starts through the shell's "open" operation
// (platform::open_with_desktop, so that an installer which asks for administrator rights gets the
// elevation prompt): an executable with the NSIS switches, an MSI package through the system's
// msiexec. Where the platform starts no installers, installing is refused with an error and
// nothing is started.
Status start_installer(const std::filesystem::path& installer, InstallerKind kind, InstallMode mode,
                       const std::vector<std::string>& launch_args,
                       const std::vector<std::string>& installer_args);

inline constexpr std::string_view kErrorInstallUnsupported =
    "installing updates is supported on Windows only; this build checks and downloads only";

}  // namespace kv::updater
