// The sign-in entry on Linux desktops: an XDG autostart desktop entry in
// $XDG_CONFIG_HOME/autostart (else $HOME/.config/autostart).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"
#include "util/result.h"

namespace kv::platform {

// The entry's file name: the entry name in lower case with spaces (and slashes) turned into '-',
// plus ".desktop". "Karvessa VPN" -> "karvessa-vpn.desktop".
std::string autostart_file_name(std::string_view entry_name);

// One argument for the Exec key, quoted by the desktop entry rules when it holds a reserved
// character ("..." with \" \` \$ \\ inside) and with '%' doubled; before the general string
// escapes of the key file are applied.
std::string quote_exec_argument(std::string_view argument);

// The whole Exec value as written in the file: the quoted arguments joined by single spaces, with
// the key file's string escapes applied (a backslash becomes "\\", a newline "\n" and so on).
std::string exec_value(const std::filesystem::path& executable,
                       const std::vector<std::string>& launch_args);

class XdgAutostart final : public Autostart {
 public:
  // `autostart_dir` is the autostart folder itself, `executable` the program to start; either
  // may be an error, which the operations that need it give back.
  XdgAutostart(Result<std::filesystem::path> autostart_dir,
               Result<std::filesystem::path> executable, std::string entry_name,
               std::vector<std::string> launch_args);

  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  // The path of the entry's file (or the folder's error).
  Result<std::filesystem::path> entry_path() const;

 private:
  Result<std::filesystem::path> autostart_dir_;
  Result<std::filesystem::path> executable_;
  std::string entry_name_;
  std::vector<std::string> launch_args_;
};

}  // namespace kv::platform
