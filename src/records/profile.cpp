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

namespace {

// What the file holds: a record, or none (no file, or one that is foreign or broken); and
// whether it could not be opened because its key is out of reach.
struct StoredProfile {
  std::optional<VpnProfile> record;
  bool key_out_of_reach = false;
};

StoredProfile read_stored_profile(const platform::AppDirs& dirs,
                                  platform::DataProtection& protection, bool renew_stale) {
  auto path = profile_file_path(dirs);
  if (!path) return {};
  auto bytes = platform::read_file_bytes(*path);
  if (!bytes) return {};
  if (!protection.is_protected(*bytes)) {
    auto profile = read_profile(*bytes);
    return {profile ? std::optional<VpnProfile>(std::move(*profile)) : std::nullopt};
  }
  auto plain = protection.unprotect(*bytes);
  if (!plain) return {std::nullopt, plain.error() == platform::kKeyStoreUnreachableText};
  auto profile = read_profile(*plain);
  if (!profile) return {};
  // Opened under an older key: written again under the current one, so that key can go.
  if (renew_stale && protection.is_stale(*bytes)) {
    if (auto blob = protection.protect(*plain)) {
      (void)platform::replace_file(*path, *blob, /*owner_only=*/true);
    }
  }
  return {std::move(*profile)};
}

}  // namespace

std::unique_ptr<VpnProfileState> load_profile(const platform::AppDirs& dirs,
                                              platform::DataProtection& protection) {
  StoredProfile stored = read_stored_profile(dirs, protection, /*renew_stale=*/true);
  return std::make_unique<VpnProfileState>(std::move(stored.record).value_or(VpnProfile{}),
                                           stored.key_out_of_reach);
}

VpnProfile current_profile(VpnProfileState& state) {
  return state.record().copy().value_or(VpnProfile{});
}

namespace {

// The record with a change applied: a given URI replaces the stored one (even an empty one); a
// non-empty label replaces the label.
VpnProfile changed_profile(VpnProfile record, std::optional<std::string> uri,
                           std::optional<std::string> label) {
  if (uri) record.connection_uri = std::move(*uri);
  if (label && !label->empty()) record.profile_label = std::move(*label);
  return record;
}

Status save_profile_change(VpnProfileState& state, const platform::AppDirs& dirs,
                           platform::DataProtection& protection, std::optional<std::string> uri,
                           std::optional<std::string> label) {
  std::lock_guard saving(state.save_mutex());
  auto path = profile_file_path(dirs);
  if (!path) return fail(path.error());
  auto base = state.record().copy();
  if (!base) return fail(std::string(kPoisonedLockText));
  // Memory holds the default, not what is stored: the change goes onto the stored record, and
  // the default never goes over it.
  if (state.stored_unread()) {
    StoredProfile stored = read_stored_profile(dirs, protection, /*renew_stale=*/false);
    if (stored.key_out_of_reach) return fail(std::string(platform::kKeyStoreUnreachableText));
    if (stored.record) base = std::move(stored.record);
  }
  const VpnProfile next = changed_profile(std::move(*base), std::move(uri), std::move(label));
  auto blob = protection.protect(profile_file_form(next));
  if (!blob) return fail(blob.error());
  if (auto written = platform::replace_file(*path, *blob, /*owner_only=*/true); !written) {
    return written;
  }
  state.record().with([&](VpnProfile& record) { record = next; });
  state.set_stored_unread(false);
  return {};
}

}  // namespace

void update_profile(VpnProfileState& state, std::optional<std::string> uri,
                    std::optional<std::string> label) {
  state.record().with([&](VpnProfile& record) {
    record = changed_profile(std::move(record), std::move(uri), std::move(label));
  });
}

Status save_profile(VpnProfileState& state, const platform::AppDirs& dirs,
                    platform::DataProtection& protection) {
  return save_profile_change(state, dirs, protection, std::nullopt, std::nullopt);
}

Status vpn_save_profile(const platform::AppDirs& dirs, platform::DataProtection& protection,
                        std::optional<std::string> connection_uri,
                        std::optional<std::string> profile_label, VpnProfileState& state) {
  return save_profile_change(state, dirs, protection, std::move(connection_uri),
                             std::move(profile_label));
}

}  // namespace kv::records
