// Per-user protection of small secrets at rest: only the same user can read them back.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app_dirs.h"
#include "util/result.h"

namespace kv::platform {

// The error of protect and unprotect while the key they need is kept in a store that cannot be
// reached now (the desktop's Secret Service that is away or does not answer). Callers tell it
// from a record that is missing, foreign or damaged: the stored data may be fine, and nothing is
// to be written over it.
inline constexpr std::string_view kKeyStoreUnreachableText =
    "the profile key is kept in the desktop's Secret Service, which cannot be reached now";

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Both may wait for the key store (a bounded wait): never call them on the main thread.
  virtual Result<std::string> protect(std::string_view plain) = 0;
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
  // Whether the bytes are a protected blob of this kind (by its fixed header, never by guessing).
  virtual bool is_protected(std::string_view bytes) const = 0;
  // Whether a blob that unprotect opens was sealed under an older key than the one protect uses
  // now: the caller then writes it again with protect, so that older key is no longer needed.
  virtual bool is_stale(std::string_view /*blob*/) { return false; }
  // The program is ending: a call that waits for the key store gives up now (unreachable), and
  // later calls fail at once instead of waiting.
  virtual void stop_waiting() {}
};

// Protection for the current user of this operating system. The Linux form keeps its key in the
// desktop's Secret Service when one runs, else in a key file under the local data folder.
std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& dirs);

#if defined(__linux__)
// Where the Linux protection keeps its key when the desktop offers a keyring (the Secret
// Service); a seam, so that tests can let the keyring come and go between starts.
class Keyring {
 public:
  // found and absent: the keyring answered. unavailable: there is none (no session bus, nobody
  // offers the Secret Service) or it refused. unanswered: it did not answer in time (an unlock
  // prompt nobody answers, a daemon that hangs), so it may well hold a key.
  enum class State { found, absent, unavailable, unanswered };
  struct Lookup {
    State state = State::unavailable;
    std::string key;  // the 32 key bytes when found
  };
  virtual ~Keyring() = default;
  virtual Lookup lookup() = 0;
  // found when the key is stored now; otherwise unavailable or unanswered.
  virtual State store(std::string_view key) = 0;
  // See DataProtection::stop_waiting.
  virtual void stop_waiting() {}
};

struct SecretServiceLimits {
  // How long a caller waits for one answer of the Secret Service; then the call is cancelled and
  // counts as unanswered. As long as D-Bus's own default wait for a reply, and long enough to
  // type a password into the keyring's unlock prompt.
  std::chrono::milliseconds answer{std::chrono::seconds(25)};
  // After a call that got no answer, calls within this time count as unanswered at once rather
  // than waiting again (the page's first read right after a start-up that waited already).
  std::chrono::milliseconds retry_after{std::chrono::seconds(60)};
};

// The desktop's Secret Service through libsecret; unavailable without a session bus. Every call
// runs on a thread of its own with a GCancellable, so a caller never waits past the limit.
std::shared_ptr<Keyring> make_secret_service_keyring(SecretServiceLimits limits = {});
std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& dirs,
                                                          std::shared_ptr<Keyring> keyring);
#endif

}  // namespace kv::platform
