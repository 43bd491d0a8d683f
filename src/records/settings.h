// The user's settings record, its JSON forms and file, the application-wide state that holds it,
// and keeping the autostart entry in step with it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_dirs.h"
#include "platform/autostart.h"
#include "util/guarded.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace kv::records {

inline constexpr std::string_view kSettingsFileName = "vpn-settings.json";

enum class SplitTunnelMode { exclude, include };

struct SplitTunnelSettings {
  bool split_tunnel_enabled = false;
  SplitTunnelMode split_tunnel_mode = SplitTunnelMode::exclude;
  std::vector<std::string> split_tunnel_processes;

  bool operator==(const SplitTunnelSettings&) const = default;
};

struct VpnSettings {
  bool kill_switch = false;
  bool updater_check_on_start = true;
  bool autostart_enabled = false;
  // Flattened into the same JSON object as the fields above.
  SplitTunnelSettings split_tunnel;

  bool operator==(const VpnSettings&) const = default;
};

// Reads a settings object from text (the file) or from the value at `pointer` inside an already
// parsed document (a command argument). Any broken rule rejects the whole input.
Result<VpnSettings> read_settings(std::string_view text);
Result<VpnSettings> read_settings(const json::StrictDocument& doc, std::string_view pointer);

// The file form (two-space indentation, no final line break) and the compact reply form.
std::string settings_file_form(const VpnSettings& settings);
std::string settings_compact_form(const VpnSettings& settings);

class VpnSettingsState {
 public:
  explicit VpnSettingsState(VpnSettings settings) : record_(std::move(settings)) {}
  Guarded<VpnSettings>& record() { return record_; }

 private:
  Guarded<VpnSettings> record_;
};

// The settings file's path; its folder is created when missing.
Result<std::filesystem::path> settings_file_path(const platform::AppDirs& dirs);

// The state at start-up: the file's record, or the defaults when anything on the way fails.
std::unique_ptr<VpnSettingsState> load_settings(const platform::AppDirs& dirs);

// A copy of the record; the defaults when the lock is poisoned.
VpnSettings current_settings(VpnSettingsState& state);

// Replaces the record, writes the file and brings the autostart entry in line, in that order.
Status vpn_set_settings(const platform::AppDirs& dirs, platform::Autostart& autostart,
                        VpnSettings settings, VpnSettingsState& state);

// Enables or disables the autostart entry when it does not match `autostart_enabled`.
Status apply_autostart(platform::Autostart& autostart, VpnSettingsState& state);

}  // namespace kv::records
