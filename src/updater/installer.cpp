#include "updater/installer.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>

#include "platform/files.h"
#include "platform/open_with_desktop.h"
#include "platform/path_text.h"
#include "platform/windows_command_line.h"
#include "updater/zip.h"
#include "util/ascii.h"
#include "util/join.h"

namespace kv::updater {
namespace {

bool has_installer_extension(const std::filesystem::path& path) {
  const std::string ext = ascii::to_lower(platform::path_to_utf8(path.extension()));
  return ext == ".exe" || ext == ".msi";
}

// An argument on an installer's command line: quoted as any Windows argument, and also when it
// holds a "/", which the installer would take for one of its switches.
std::string quote_installer_argument(std::string_view arg) {
  return platform::quote_windows_argument(arg, "/");
}

// The launch arguments as one text separated by spaces. Empty arguments before the first
// non-empty one leave no separator behind; later ones keep theirs.
std::string join_launch_args(const std::vector<std::string>& args) {
  const auto first =
      std::find_if(args.begin(), args.end(), [](const std::string& arg) { return !arg.empty(); });
  return kv::join(std::vector<std::string>(first, args.end()), " ");
}

}  // namespace

Result<InstallerKind> classify_installer(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4)) ||
      bytes.starts_with(std::string_view("PK\x05\x06", 4)) ||
      bytes.starts_with(std::string_view("PK\x07\x08", 4))) {
    return InstallerKind::zip;
  }
  if (bytes.starts_with("MZ")) return InstallerKind::exe;
  if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) {
    return InstallerKind::msi;
  }
  return fail("invalid updater binary format");
}

Result<std::filesystem::path> create_update_folder(const std::filesystem::path& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "karvessa-update-%08x%08x", random(), random());
    const std::filesystem::path dir = parent / name;
    // The installer waits here until it runs: nobody else may put anything in its place.
    const Result<bool> made = platform::create_new_private_dir(dir);
    if (!made) return fail("could not create " + platform::path_to_utf8(dir) + ": " + made.error());
    if (*made) return dir;
  }
  return fail("could not create a new folder in " + platform::path_to_utf8(parent));
}

Result<std::filesystem::path> extract_first_installer(std::string_view zip_bytes,
                                                      const std::filesystem::path& temp_dir) {
  auto dir = create_update_folder(temp_dir);
  if (!dir) return fail(dir.error());
  auto files = extract_zip(zip_bytes, *dir);
  if (files) {
    for (const auto& file : *files) {
      if (has_installer_extension(file)) return file;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (!files) return fail(files.error());
  return fail("binary for the current target not found in the archive");
}

Result<std::filesystem::path> write_installer(std::string_view bytes, InstallerKind kind,
                                              const std::filesystem::path& temp_dir) {
  if (kind == InstallerKind::zip) return extract_first_installer(bytes, temp_dir);
  auto dir = create_update_folder(temp_dir);
  if (!dir) return fail(dir.error());
  const std::filesystem::path file =
      *dir / (kind == InstallerKind::msi ? "karvessa-vpn-setup.msi" : "karvessa-vpn-setup.exe");
  if (auto written = platform::replace_file(file, bytes, /*owner_only=*/true); !written) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return fail("could not write " + platform::path_to_utf8(file) + ": " + written.error());
  }
  return file;
}

Result<InstallMode> install_mode_by_name(std::string_view name) {
  if (name == "basicUi") return InstallMode::basic_ui;
  if (name == "quiet") return InstallMode::quiet;
  if (name == "passive") return InstallMode::passive;
  return fail("unknown install mode `" + std::string(name) + "`");
}

std::vector<std::string> install_mode_args(InstallMode mode, bool is_msi) {
  switch (mode) {
    case InstallMode::basic_ui:
      return is_msi ? std::vector<std::string>{"/qb+"} : std::vector<std::string>{};
    case InstallMode::quiet:
      return is_msi ? std::vector<std::string>{"/quiet"} : std::vector<std::string>{"/S", "/R"};
    case InstallMode::passive:
      return is_msi ? std::vector<std::string>{"/passive"} : std::vector<std::string>{"/P", "/R"};
  }
  return {};
}

std::string exe_installer_parameters(InstallMode mode, const std::vector<std::string>& launch_args,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> parts = install_mode_args(mode, false);
  parts.emplace_back("/UPDATE");
  parts.emplace_back("/ARGS");
  for (const auto& arg : launch_args) parts.push_back(quote_installer_argument(arg));
  parts.insert(parts.end(), extra.begin(), extra.end());
  return kv::join(parts, " ");  // the first part is never empty
}

InstallerCommand msi_command(const std::optional<std::string>& system_root,
                             const std::string& package_path, InstallMode mode,
                             const std::vector<std::string>& extra,
                             const std::vector<std::string>& launch_args) {
  InstallerCommand cmd;
  cmd.program = system_root ? *system_root + "\\System32\\msiexec.exe" : "msiexec.exe";
  cmd.args = {"/i", package_path};
  for (auto& a : install_mode_args(mode, true)) cmd.args.push_back(std::move(a));
  cmd.args.emplace_back("/promptrestart");
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.args.emplace_back("AUTOLAUNCHAPP=True");
  std::string value;
  for (const char c : join_launch_args(launch_args)) {
    if (c == '"') value += '"';
    value += c;
  }
  cmd.args.push_back("LAUNCHAPPARGS=\"" + value + "\"");
  return cmd;
}

Status start_installer(const std::filesystem::path& installer, InstallerKind kind, InstallMode mode,
                       const std::vector<std::string>& launch_args,
                       const std::vector<std::string>& installer_args) {
  if (!platform::can_start_installers()) return fail(std::string(kErrorInstallUnsupported));
  if (kind != InstallerKind::msi) {
    return platform::open_with_desktop(installer,
                                       exe_installer_parameters(mode, launch_args, installer_args));
  }
  const InstallerCommand command =
      msi_command(platform::environment_value("SYSTEMROOT"), platform::path_to_utf8(installer),
                  mode, installer_args, launch_args);
  // The package's path is quoted like any argument; the switches and the properties (whose
  // values msi_command has quoted already) go as they are.
  std::vector<std::string> args = command.args;
  if (args.size() > 1) args[1] = quote_installer_argument(args[1]);
  return platform::open_with_desktop(platform::path_from_utf8(command.program),
                                     kv::join(args, " "));
}

}  // namespace kv::updater
