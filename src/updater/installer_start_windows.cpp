// Starting a verified installer on Windows: through the shell's "open" operation (so that an
// installer which asks for administrator rights gets the elevation prompt), an executable with
// the NSIS switches, an MSI package through the system's msiexec.
#include <string>

#include "platform/path_text.h"
#include "platform/shell_open.h"
#include "updater/installer.h"

namespace kv::updater {

Status start_installer(const std::filesystem::path& installer, InstallerKind kind, InstallMode mode,
                       const std::vector<std::string>& launch_args,
                       const std::vector<std::string>& installer_args) {
  if (kind != InstallerKind::msi) {
    return platform::shell_open(installer,
                                exe_installer_parameters(mode, launch_args, installer_args));
  }
  const InstallerCommand command =
      msi_command(platform::environment_value("SYSTEMROOT"), platform::path_to_utf8(installer),
                  mode, installer_args, launch_args);
  // The package's path is quoted like any argument; the switches and the properties (whose
  // values msi_command has quoted already) go as they are.
  std::string parameters;
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    if (i > 0) parameters += ' ';
    parameters += i == 1 ? quote_windows_arg(command.args[i]) : command.args[i];
  }
  return platform::shell_open(platform::path_from_utf8(command.program), parameters);
}

}  // namespace kv::updater
