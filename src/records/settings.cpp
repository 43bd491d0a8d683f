#include "records/settings.h"

#include <algorithm>
#include <array>

#include "platform/files.h"
#include "records/roaming_file.h"

namespace kv::records {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kKillSwitch = "kill_switch";
constexpr std::string_view kUpdaterCheck = "updater_check_on_start";
constexpr std::string_view kAutostart = "autostart_enabled";
constexpr std::string_view kSplitEnabled = "split_tunnel_enabled";
constexpr std::string_view kSplitMode = "split_tunnel_mode";
constexpr std::string_view kSplitProcesses = "split_tunnel_processes";
constexpr std::array<std::string_view, 6> kKeys = {kKillSwitch,   kUpdaterCheck, kAutostart,
                                                   kSplitEnabled, kSplitMode,    kSplitProcesses};

std::string_view mode_name(SplitTunnelMode mode) {
  return mode == SplitTunnelMode::include ? "include" : "exclude";
}

Result<SplitTunnelMode> mode_from_name(std::string_view name) {
  if (name == "exclude") return SplitTunnelMode::exclude;
  if (name == "include") return SplitTunnelMode::include;
  return fail("unknown split_tunnel_mode: " + std::string(name));
}

Status read_flag(const ojson& object, std::string_view key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_boolean()) return fail(std::string(key) + " must be true or false");
  out = it->get<bool>();
  return {};
}

// The mode is a name, or an object with that name as its only key and null or {} as its value.
Result<SplitTunnelMode> read_mode(const ojson& value) {
  if (value.is_string()) return mode_from_name(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    const ojson& inner = value.begin().value();
    if (inner.is_null() || (inner.is_object() && inner.empty())) {
      return mode_from_name(value.begin().key());
    }
  }
  return fail("split_tunnel_mode must be \"exclude\" or \"include\"");
}

Result<std::vector<std::string>> read_processes(const ojson& value) {
  if (!value.is_array()) return fail("split_tunnel_processes must be a list of texts");
  std::vector<std::string> out;
  for (const ojson& item : value) {
    if (!item.is_string()) return fail("split_tunnel_processes must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

ojson to_json(const VpnSettings& s) {
  ojson out = ojson::object();
  out[kKillSwitch] = s.kill_switch;
  out[kUpdaterCheck] = s.updater_check_on_start;
  out[kAutostart] = s.autostart_enabled;
  out[kSplitEnabled] = s.split_tunnel.split_tunnel_enabled;
  out[kSplitMode] = mode_name(s.split_tunnel.split_tunnel_mode);
  out[kSplitProcesses] = s.split_tunnel.split_tunnel_processes;
  return out;
}

}  // namespace

Result<VpnSettings> read_settings(const json::StrictDocument& doc, std::string_view pointer) {
  const ojson* value = &doc.value;
  if (!pointer.empty()) {
    try {
      value = &doc.value.at(ojson::json_pointer(std::string(pointer)));
    } catch (const std::exception&) {
      return fail("settings are missing");
    }
  }
  if (!value->is_object()) return fail("settings must be a JSON object");
  // Each settings key may appear once; a mode object must not repeat its single key either.
  for (std::string_view key : kKeys) {
    const std::string at = json::child_pointer(pointer, key);
    const bool repeated = std::ranges::find(doc.repeated_keys, at) != doc.repeated_keys.end();
    if (repeated || (key == kSplitMode && doc.has_repeat_at_or_below(at))) {
      return fail("duplicate field `" + std::string(key) + "`");
    }
  }

  VpnSettings out;
  if (auto r = read_flag(*value, kKillSwitch, out.kill_switch); !r) return fail(r.error());
  if (auto r = read_flag(*value, kUpdaterCheck, out.updater_check_on_start); !r) {
    return fail(r.error());
  }
  if (auto r = read_flag(*value, kAutostart, out.autostart_enabled); !r) return fail(r.error());
  if (auto r = read_flag(*value, kSplitEnabled, out.split_tunnel.split_tunnel_enabled); !r) {
    return fail(r.error());
  }
  if (auto it = value->find(kSplitMode); it != value->end()) {
    auto mode = read_mode(*it);
    if (!mode) return fail(mode.error());
    out.split_tunnel.split_tunnel_mode = *mode;
  }
  if (auto it = value->find(kSplitProcesses); it != value->end()) {
    auto processes = read_processes(*it);
    if (!processes) return fail(processes.error());
    out.split_tunnel.split_tunnel_processes = std::move(*processes);
  }
  return out;
}

Result<VpnSettings> read_settings(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  return read_settings(*doc, "");
}

std::string settings_file_form(const VpnSettings& settings) {
  return json::dump_pretty(to_json(settings));
}

std::string settings_compact_form(const VpnSettings& settings) {
  return json::dump_compact(to_json(settings));
}

Result<std::filesystem::path> settings_file_path(const platform::AppDirs& dirs) {
  return roaming_file_path(dirs, kSettingsFileName);
}

std::unique_ptr<VpnSettingsState> load_settings(const platform::AppDirs& dirs) {
  VpnSettings settings;
  if (auto path = settings_file_path(dirs)) {
    if (auto bytes = platform::read_file_bytes(*path)) {
      if (auto read = read_settings(*bytes)) settings = std::move(*read);
    }
  }
  return std::make_unique<VpnSettingsState>(std::move(settings));
}

VpnSettings current_settings(VpnSettingsState& state) {
  return state.record().copy().value_or(VpnSettings{});
}

Status vpn_set_settings(const platform::AppDirs& dirs, platform::Autostart& autostart,
                        VpnSettings settings, VpnSettingsState& state) {
  state.record().with([&](VpnSettings& record) { record = std::move(settings); });
  auto path = settings_file_path(dirs);
  if (!path) return fail(path.error());
  auto copy = state.record().copy();
  if (!copy) return fail(std::string(kPoisonedLockText));
  if (auto written = platform::replace_file(*path, settings_file_form(*copy)); !written) {
    return fail(written.error());
  }
  return apply_autostart(autostart, state);
}

Status apply_autostart(platform::Autostart& autostart, VpnSettingsState& state) {
  const bool wanted = current_settings(state).autostart_enabled;
  auto enabled = autostart.is_enabled();
  if (!enabled) return fail(enabled.error());
  if (wanted && !*enabled) return autostart.enable();
  if (!wanted && *enabled) return autostart.disable();
  return {};
}

}  // namespace kv::records
