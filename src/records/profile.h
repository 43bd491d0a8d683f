// The saved connection (URI and display label), its JSON forms, its file stored protected for
// the current user, and the application-wide state that holds it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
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
  // `stored_unread`: the file holds a record that could not be opened because its key was out
  // of reach, so the record here (the default) says nothing about what is stored.
  explicit VpnProfileState(VpnProfile profile, bool stored_unread = false)
      : record_(std::move(profile)), stored_unread_(stored_unread) {}
  Guarded<VpnProfile>& record() { return record_; }

  bool stored_unread() const { return stored_unread_.load(); }
  void set_stored_unread(bool unread) { stored_unread_.store(unread); }
  // Taken for a whole save (read again, write, take into memory), so that saves never overlap.
  std::mutex& save_mutex() { return save_mutex_; }

 private:
  Guarded<VpnProfile> record_;
  std::atomic<bool> stored_unread_;
  std::mutex save_mutex_;
};

Result<std::filesystem::path> profile_file_path(const platform::AppDirs& dirs);

// The state at start-up: the file's record (protected or plain), or the default record when
// anything on the way fails. When the file's key is out of reach, the state notes that the
// stored record is unread. The file is written here only to move it off an older key. It may
// wait for the key store (a bounded wait).
std::unique_ptr<VpnProfileState> load_profile(const platform::AppDirs& dirs,
                                              platform::DataProtection& protection);

// A copy of the record; the default record when the lock is poisoned.
VpnProfile current_profile(VpnProfileState& state);

// Applies the change to the record in memory only (no file).
void update_profile(VpnProfileState& state, std::optional<std::string> uri,
                    std::optional<std::string> label);

// Writes the record as it is (vpn_save_profile without a change).
Status save_profile(VpnProfileState& state, const platform::AppDirs& dirs,
                    platform::DataProtection& protection);

// Writes the record with the change applied (a given URI replaces the stored one, even an
// empty one; a non-empty label replaces the label), protected for the current user, and only once
// the file is written takes it into memory: after a failure, memory and file keep what they held.
// While the stored record is unread, it is read again first and the change applied to it; a key
// still out of reach fails the save (kKeyStoreUnreachableText) and nothing is written. It may
// wait for the key store (a bounded wait): never call it on the main thread.
Status vpn_save_profile(const platform::AppDirs& dirs, platform::DataProtection& protection,
                        std::optional<std::string> connection_uri,
                        std::optional<std::string> profile_label, VpnProfileState& state);

}  // namespace kv::records
