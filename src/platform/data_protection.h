// Per-user protection of small secrets at rest: only the same user can read them back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/app_dirs.h"
#include "util/result.h"

namespace kv::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual Result<std::string> protect(std::string_view plain) = 0;
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
  // Whether the bytes are a protected blob of this kind (by its fixed header, never by guessing).
  virtual bool is_protected(std::string_view bytes) const = 0;
  // Whether a blob that unprotect opens was sealed under an older key than the one protect uses
  // now: the caller then writes it again with protect, so that older key is no longer needed.
  virtual bool is_stale(std::string_view /*blob*/) { return false; }
};

// Protection for the current user of this operating system. The Linux form keeps its key in the
// desktop's Secret Service when one runs, else in a key file under the local data folder.
std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& dirs);

#if defined(__linux__)
// Where the Linux protection keeps its key when the desktop offers a keyring (the Secret
// Service); a seam, so that tests can let the keyring come and go between starts.
class Keyring {
 public:
  enum class State { found, absent, unavailable };
  struct Lookup {
    State state = State::unavailable;
    std::string key;  // the 32 key bytes when found
  };
  virtual ~Keyring() = default;
  virtual Lookup lookup() = 0;
  virtual bool store(std::string_view key) = 0;
};

// The desktop's Secret Service through libsecret; unavailable without a session bus.
std::shared_ptr<Keyring> make_secret_service_keyring();
std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& dirs,
                                                          std::shared_ptr<Keyring> keyring);
#endif

}  // namespace kv::platform
