// The saved connection (URI and display label), its JSON forms, its file stored protected for
// the current user, and the application-wide state that holds it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_dirs.h"
#include "platform/data_protection.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kv::records {

inline constexpr std::string_view kProfileFileName = "vpn-profile.json";

std::string default_profile_label();

struct VpnProfile {
  // The URI of the last connection exactly as received; it carries the user's credential.
  std::optional<std::string> connection_uri;
  std::string profile_label = default_profile_label();

  bool operator==(const VpnProfile&) const = default;
};

// Reads the object form {"connection_uri": .., "profile_label": ..} or the array form
// [uri, label?]. Any broken rule rejects the whole input.
Result<VpnProfile> read_profile(std::string_view text);

std::string profile_file_form(const VpnProfile& profile);
std::string profile_compact_form(const VpnProfile& profile);

class VpnProfileState {
 public:
  explicit VpnProfileState(VpnProfile profile) : record_(std::move(profile)) {}
  Guarded<VpnProfile>& record() { return record_; }

 private:
  Guarded<VpnProfile> record_;
};

Result<std::filesystem::path> profile_file_path(const platform::AppDirs& dirs);

// The state at start-up: the file's record (protected or plain), or the default record when
// anything on the way fails. The file is never written here.
std::unique_ptr<VpnProfileState> load_profile(const platform::AppDirs& dirs,
                                              platform::DataProtection& protection);

// A copy of the record; the default record when the lock is poisoned.
VpnProfile current_profile(VpnProfileState& state);

// A given URI replaces the stored one (even an empty one); a non-empty label replaces the label.
void update_profile(VpnProfileState& state, std::optional<std::string> uri,
                    std::optional<std::string> label);

// Writes the record, protected for the current user.
Status save_profile(VpnProfileState& state, const platform::AppDirs& dirs,
                    platform::DataProtection& protection);

Status vpn_save_profile(const platform::AppDirs& dirs, platform::DataProtection& protection,
                        std::optional<std::string> connection_uri,
                        std::optional<std::string> profile_label, VpnProfileState& state);

}  // namespace kv::records
