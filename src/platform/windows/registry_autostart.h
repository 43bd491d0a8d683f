// The sign-in entry on Windows: a value in the user's Run key, switched on or off by its
// same-named value in Explorer's StartupApproved\Run key (what Task Manager's "Startup" page and
// Settings > Apps > Startup change).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "util/result.h"

namespace kv::platform {

// The two keys, as paths under HKEY_CURRENT_USER. Tests point them at a key of their own.
struct AutostartKeys {
  std::wstring run;
  std::wstring startup_approved;
};

// HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Run and ...\Explorer\StartupApproved\Run.
AutostartKeys system_autostart_keys();

// The StartupApproved value that says "switched on": 02 and eleven zero bytes.
inline constexpr std::array<std::uint8_t, 12> kStartupApprovedOn = {2, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0};

// The Run value: the executable in double quotes, then each launch argument after one space.
std::wstring run_command(const std::filesystem::path& executable,
                         const std::vector<std::string>& launch_args);

class RegistryAutostart final : public Autostart {
 public:
  // `executable` may be an error, which enable() gives back.
  RegistryAutostart(AutostartKeys keys, Result<std::filesystem::path> executable,
                    std::string entry_name, std::vector<std::string> launch_args);

  // Enabled: the Run value is text (REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ) and its StartupApproved
  // value is missing, unreadable, shorter than 8 bytes or ends in 8 zero bytes (the time the user
  // switched it off, when they did). A Run key that cannot be opened is an error.
  Result<bool> is_enabled() override;
  // Writes the Run value, then the StartupApproved value when that key exists (Windows makes it
  // only once the user has opened the startup manager; without it the entry counts as on).
  Status enable() override;
  // Deletes the Run value only; a missing value is an error. StartupApproved is left as it is.
  Status disable() override;

 private:
  AutostartKeys keys_;
  Result<std::filesystem::path> executable_;
  std::wstring value_name_;
  std::vector<std::string> launch_args_;
};

}  // namespace kv::platform
