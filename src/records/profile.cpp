#include "records/profile.h"

#include <algorithm>

#include "platform/files.h"
#include "records/roaming_file.h"
#include "util/json_strict.h"
#include "util/product.h"

namespace kv::records {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kUriKey = "connection_uri";
constexpr std::string_view kLabelKey = "profile_label";

Result<std::optional<std::string>> read_uri(const ojson& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return fail("connection_uri must be a text or null");
}

Result<std::string> read_label(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  return fail("profile_label must be a text");
}

Result<VpnProfile> read_object(const json::StrictDocument& doc) {
  for (std::string_view key : {kUriKey, kLabelKey}) {
    const std::string at = json::child_pointer("", key);
    if (std::ranges::find(doc.repeated_keys, at) != doc.repeated_keys.end()) {
      return fail("duplicate field `" + std::string(key) + "`");
    }
  }
  VpnProfile out;
  if (auto it = doc.value.find(kUriKey); it != doc.value.end()) {
    auto uri = read_uri(*it);
    if (!uri) return fail(uri.error());
    out.connection_uri = std::move(*uri);
  }
  if (auto it = doc.value.find(kLabelKey); it != doc.value.end()) {
    auto label = read_label(*it);
    if (!label) return fail(label.error());
    out.profile_label = std::move(*label);
  }
  return out;
}

Result<VpnProfile> read_array(const ojson& value) {
  if (value.empty() || value.size() > 2) return fail("a profile list holds one or two values");
  VpnProfile out;
  auto uri = read_uri(value[0]);
  if (!uri) return fail(uri.error());
  out.connection_uri = std::move(*uri);
  if (value.size() == 2) {
    auto label = read_label(value[1]);
    if (!label) return fail(label.error());
    out.profile_label = std::move(*label);
  }
  return out;
}

ojson to_json(const VpnProfile& profile) {
  ojson out = ojson::object();
  out[kUriKey] = profile.connection_uri ? ojson(*profile.connection_uri) : ojson(nullptr);
  out[kLabelKey] = profile.profile_label;
  return out;
}

}  // namespace

std::string default_profile_label() {
  return std::string(kProductName);
}

Result<VpnProfile> read_profile(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  if (doc->value.is_object()) return read_object(*doc);
  if (doc->value.is_array()) return read_array(doc->value);
  return fail("a profile must be a JSON object or list");
}

std::string profile_file_form(const VpnProfile& profile) {
  return json::dump_pretty(to_json(profile));
}

std::string profile_compact_form(const VpnProfile& profile) {
  return json::dump_compact(to_json(profile));
}

Result<std::filesystem::path> profile_file_path(const platform::AppDirs& dirs) {
  return roaming_file_path(dirs, kProfileFileName);
}

std::unique_ptr<VpnProfileState> load_profile(const platform::AppDirs& dirs,
                                              platform::DataProtection& protection) {
  auto read = [&]() -> Result<VpnProfile> {
    auto path = profile_file_path(dirs);
    if (!path) return fail(path.error());
    auto bytes = platform::read_file_bytes(*path);
    if (!bytes) return fail(bytes.error());
    if (!protection.is_protected(*bytes)) return read_profile(*bytes);
    auto plain = protection.unprotect(*bytes);
    if (!plain) return fail(plain.error());
    auto profile = read_profile(*plain);
    // Opened under an older key: written again under the current one, so that key can go.
    if (profile && protection.is_stale(*bytes)) {
      if (auto blob = protection.protect(*plain)) {
        (void)platform::replace_file(*path, *blob, /*owner_only=*/true);
      }
    }
    return profile;
  };
  return std::make_unique<VpnProfileState>(read().value_or(VpnProfile{}));
}

VpnProfile current_profile(VpnProfileState& state) {
  return state.record().copy().value_or(VpnProfile{});
}

void update_profile(VpnProfileState& state, std::optional<std::string> uri,
                    std::optional<std::string> label) {
  state.record().with([&](VpnProfile& record) {
    if (uri) record.connection_uri = std::move(*uri);
    if (label && !label->empty()) record.profile_label = std::move(*label);
  });
}

Status save_profile(VpnProfileState& state, const platform::AppDirs& dirs,
                    platform::DataProtection& protection) {
  auto path = profile_file_path(dirs);
  if (!path) return fail(path.error());
  auto copy = state.record().copy();
  if (!copy) return fail(std::string(kPoisonedLockText));
  auto blob = protection.protect(profile_file_form(*copy));
  if (!blob) return fail(blob.error());
  return platform::replace_file(*path, *blob, /*owner_only=*/true);
}

Status vpn_save_profile(const platform::AppDirs& dirs, platform::DataProtection& protection,
                        std::optional<std::string> connection_uri,
                        std::optional<std::string> profile_label, VpnProfileState& state) {
  update_profile(state, std::move(connection_uri), std::move(profile_label));
  return save_profile(state, dirs, protection);
}

}  // namespace kv::records
