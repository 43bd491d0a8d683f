// Per-user protection of small secrets (the profile) on Linux.
//
// Blobs are sealed with XChaCha20-Poly1305 (libsodium) under a random 32-byte key of the user:
//   "\0KVPROT1" (8 bytes, also bound as associated data) | nonce (24 bytes) | ciphertext + tag.
// The header starts with a NUL byte, which no JSON text can start with, so a plain profile and a
// protected one are told apart by the header alone.
//
// Where the key lives:
// - When a session bus is announced (DBUS_SESSION_BUS_ADDRESS), in the desktop's Secret Service
//   (GNOME Keyring, KWallet, KeePassXC, ...) through libsecret, base64-encoded, in the default
//   collection. The Secret Service keeps it encrypted under the user's login secret.
// - Otherwise, or when the Secret Service cannot be used, in the file "profile.key" in the local
//   app-data folder, mode 0600. This fallback is WEAKER than the Secret Service: the key is
//   guarded by file permissions only, so anyone who can read this user's files (any program the
//   user runs, root, a backup, an unencrypted disk) can read the key and with it every blob.
//   A key file is refused unless it is a regular file of exactly 32 bytes, owned by the current
//   user, with no group or other permission bits.
// - When the Secret Service holds no key yet but a key file exists (the program ran without a
//   desktop session before), the key file stays in use so that blobs written then still open.
//
// A keyring comes and goes (no session at one start, a locked or crashed daemon at another), so a
// second key is never made while one may exist: a key put into the Secret Service leaves the
// empty marker file "profile.key.keyring" beside the key file's place, and while the Secret
// Service cannot be reached, the marker makes protection fail instead of writing under another
// key (a key file made by an older version then only opens what was written under it). When both
// places hold a key, blobs open under either; the Secret Service's key is the one used for
// writing, and is_stale tells the caller to write an older blob again.
//
// A Secret Service that is there but does not answer (a locked keyring whose unlock prompt
// nobody answers, a hung daemon) is never waited for without end: each call runs on a thread of
// its own and is cancelled at a time limit. No answer counts as "cannot be reached", and then no
// key is made anywhere, marker or not, since the keyring may hold one already.
//
// The keys are loaded (or made) on first use and kept for the life of the object, so protect and
// unprotect of one object always agree. Only a key to write with is kept: while the keyring is
// away, the next call asks it again.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

// libsecret pulls in GLib; keep it to this file.
#include <libsecret/secret.h>

#include "platform/files.h"
#include "platform/linux/fd_closer.h"
#include "platform/system_error.h"
#include "util/product.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader{"\0KVPROT1", 8};
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr const char* kKeyFileName = "profile.key";
constexpr const char* kKeyringMarkerName = "profile.key.keyring";

// The keyring item is looked up by its schema's name, the application identifier followed by
// ".ProfileKey" ("com.karvessavpn.desktop.ProfileKey"), and by its attribute: under other bytes
// a stored key would not be found again.
constexpr std::string_view kSchemaNameSuffix = ".ProfileKey";
constexpr const char* kSchemaAttribute = "purpose";
constexpr const char* kSchemaAttributeValue = "profile-key";
constexpr std::string_view kKeyringLabelSuffix = " profile key";

constexpr std::string_view kNotProtectedText =
    "protected data cannot be read: it does not start with the expected header";
constexpr std::string_view kTruncatedText = "protected data cannot be read: it is cut short";
constexpr std::string_view kUnreadableText =
    "protected data cannot be read: it was written for another user or has been damaged";

static_assert(kKeySize == 32);

// Key bytes that are wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

Status init_sodium() {
  // sodium_init is safe to call from several threads; a function-local static runs it once.
  static const int result = sodium_init();
  if (result < 0) return fail("the cryptography library could not be started");
  return {};
}

Key random_key() {
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  return key;
}

Key key_of(std::string_view bytes) {
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

bool session_bus_announced() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// ---- Secret Service ----------------------------------------------------------------------------

const SecretSchema* key_schema() {
  static const std::string name = std::string(kAppIdentifier) + std::string(kSchemaNameSuffix);
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kSchemaAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// How a failed call of the Secret Service counts: no answer in time (D-Bus's own wait, or the
// cancel at our limit) means it is there but silent; anything else, that it cannot be used.
Keyring::State state_of_error(const GError* error) {
  const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
  return silent ? Keyring::State::unanswered : Keyring::State::unavailable;
}

Keyring::Lookup lookup_keyring_key(GCancellable* cancellable) {
  Keyring::Lookup result;
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(key_schema(), cancellable, &error, kSchemaAttribute,
                                              kSchemaAttributeValue, nullptr);
  if (error != nullptr) {
    result.state = state_of_error(error);
    g_error_free(error);
    return result;
  }
  if (stored == nullptr) {
    result.state = Keyring::State::absent;
    return result;
  }
  // A stored value that is not a 32-byte key is treated like an unusable Secret Service.
  Key key;
  std::size_t decoded = 0;
  const std::size_t stored_size = std::char_traits<char>::length(stored);
  if (sodium_base642bin(key.bytes.data(), key.bytes.size(), stored, stored_size, nullptr, &decoded,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
      decoded == kKeySize) {
    result.state = Keyring::State::found;
    result.key.assign(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  }
  secret_password_free(stored);
  return result;
}

Keyring::State store_keyring_key(const Key& key, GCancellable* cancellable) {
  std::array<char, sodium_base64_ENCODED_LEN(kKeySize, sodium_base64_VARIANT_ORIGINAL)> encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), key.bytes.data(), key.bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  const std::string label = std::string(kProductName) + std::string(kKeyringLabelSuffix);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(
      key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), encoded.data(), cancellable, &error,
      kSchemaAttribute, kSchemaAttributeValue, nullptr);
  sodium_memzero(encoded.data(), encoded.size());
  if (error != nullptr) {
    const Keyring::State state = state_of_error(error);
    g_error_free(error);
    return state;
  }
  return stored != FALSE ? Keyring::State::found : Keyring::State::unavailable;
}

// One call of the Secret Service, shared by the thread that runs it and the caller that waits.
struct PendingCall {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Keyring::Lookup> answer;
  bool abandoned = false;  // the program stopped waiting
  GCancellable* const cancellable = g_cancellable_new();

  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (answer) sodium_memzero(answer->key.data(), answer->key.size());
    g_object_unref(cancellable);
  }
};

// libsecret's calls can wait for good (an unlock prompt that nobody answers, a daemon that does
// not reply), and cancelling them is the only way to end them early. So every call runs on a
// thread of its own, which nobody joins; the caller waits for it up to the limit, then cancels
// it and goes on as if the Secret Service were away. The thread ends once libsecret honours the
// cancel, whoever still waits.
class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(SecretServiceLimits limits) : limits_(limits) {}

  Lookup lookup() override {
    if (!session_bus_announced()) return {};
    return ask([](GCancellable* cancellable) { return lookup_keyring_key(cancellable); });
  }

  State store(std::string_view bytes) override {
    if (!session_bus_announced() || bytes.size() != kKeySize) return State::unavailable;
    return ask([key = key_of(bytes)](GCancellable* cancellable) {
             return Lookup{store_keyring_key(key, cancellable), {}};
           })
        .state;
  }

  void stop_waiting() override {
    std::set<std::shared_ptr<PendingCall>> waiting;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      waiting = pending_;
    }
    for (const auto& call : waiting) {
      {
        std::lock_guard lock(call->mutex);
        call->abandoned = true;
      }
      call->changed.notify_all();
      g_cancellable_cancel(call->cancellable);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  Lookup ask(std::function<Lookup(GCancellable*)> call) {
    auto pending = std::make_shared<PendingCall>();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {State::unanswered, {}};
      if (last_unanswered_ && Clock::now() - *last_unanswered_ < limits_.retry_after) {
        return {State::unanswered, {}};
      }
      pending_.insert(pending);
    }
    try {
      std::thread([pending, call = std::move(call)] {
        Lookup answer = call(pending->cancellable);
        std::lock_guard lock(pending->mutex);
        pending->answer = std::move(answer);
        pending->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      pending_.erase(pending);
      return {};
    }

    Lookup result{State::unanswered, {}};
    {
      std::unique_lock lock(pending->mutex);
      pending->changed.wait_for(lock, limits_.answer,
                                [&] { return pending->answer || pending->abandoned; });
      if (pending->answer) result = std::move(*pending->answer);
    }
    if (result.state == State::unanswered) g_cancellable_cancel(pending->cancellable);
    std::lock_guard lock(mutex_);
    pending_.erase(pending);
    if (result.state == State::unanswered) last_unanswered_ = Clock::now();
    return result;
  }

  const SecretServiceLimits limits_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::optional<Clock::time_point> last_unanswered_;
  std::set<std::shared_ptr<PendingCall>> pending_;
};

bool same_key(const Key& a, const Key& b) {
  return sodium_memcmp(a.bytes.data(), b.bytes.data(), kKeySize) == 0;
}

// ---- Key file ----------------------------------------------------------------------------------

std::string key_file_problem(const fs::path& file, std::string_view problem) {
  return "the profile key file " + file.string() + " " + std::string(problem);
}

// Reads the key file after checking it is safe to use. Gives nothing when there is no key file.
Result<std::optional<Key>> read_key_file(const fs::path& file) {
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    if (errno == ELOOP) return fail(key_file_problem(file, "is not a regular file"));
    return fail(key_file_problem(file, "cannot be opened: " + last_system_error_text()));
  }
  FdCloser closer(fd);

  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(key_file_problem(file, "cannot be checked: " + last_system_error_text()));
  }
  if (!S_ISREG(info.st_mode)) return fail(key_file_problem(file, "is not a regular file"));
  if (info.st_uid != ::geteuid()) {
    return fail(key_file_problem(file, "is not owned by the current user"));
  }
  if ((info.st_mode & 077) != 0) {
    return fail(key_file_problem(
        file, "may be used by other users (its permissions must allow the owner only, 0600)"));
  }
  if (info.st_size != static_cast<off_t>(kKeySize)) {
    return fail(key_file_problem(file, "is damaged (it must hold exactly 32 bytes)"));
  }

  Key key;
  std::size_t filled = 0;
  while (filled < kKeySize) {
    const ssize_t got = ::read(fd, key.bytes.data() + filled, kKeySize - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(key_file_problem(file, "cannot be read: " + last_system_error_text()));
    if (got == 0) return fail(key_file_problem(file, "is damaged (it must hold exactly 32 bytes)"));
    filled += static_cast<std::size_t>(got);
  }
  return std::optional<Key>(key);
}

// Makes the folder of the key file: its parents as usual, the folder itself for the owner only.
Status create_key_folder(const fs::path& folder) {
  if (folder.has_parent_path()) {
    if (auto made = create_dirs(folder.parent_path()); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(last_system_error_text());
  }
  return {};
}

// Writes a new key file. When another process made one first, its key is the one to use.
Result<Key> create_key_file(const fs::path& folder, const Key& key) {
  if (auto made = create_key_folder(folder); !made) {
    return fail("the folder of the profile key file cannot be created: " + made.error());
  }
  const fs::path file = folder / kKeyFileName;
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) {
      auto existing = read_key_file(file);
      if (!existing) return fail(existing.error());
      if (*existing) return **existing;
      errno = EEXIST;
    }
    return fail(key_file_problem(file, "cannot be created: " + last_system_error_text()));
  }
  FdCloser closer(fd);

  std::size_t written = 0;
  int code = 0;
  while (written < kKeySize) {
    const ssize_t put = ::write(fd, key.bytes.data() + written, kKeySize - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      code = errno;
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (closer.close_now() != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(file.c_str());
    return fail(key_file_problem(file, "cannot be written: " + system_error_text(code)));
  }
  return key;
}

// Notes (without any secret) that the key lives in the Secret Service.
void mark_key_in_keyring(const fs::path& folder) {
  if (!create_key_folder(folder)) return;
  const fs::path marker = folder / kKeyringMarkerName;
  const int fd =
      ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd >= 0) ::close(fd);
}

bool key_marked_in_keyring(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / kKeyringMarkerName, ec);
}

// ---- The protection ----------------------------------------------------------------------------

// The key used for writing, and older keys that still open blobs written under them.
struct KeySet {
  std::optional<Key> current;  // none while the keyring that holds it cannot be reached
  std::optional<Key> older;
};

class UserDataProtection final : public DataProtection {
 public:
  UserDataProtection(const AppDirs& dirs, std::shared_ptr<Keyring> keyring)
      : key_folder_(dirs.local_app_data_dir()), keyring_(std::move(keyring)) {}

  Result<std::string> protect(std::string_view plain) override {
    auto keys = loaded_keys();
    if (!keys) return fail(keys.error());
    // Nothing is written under another key while the keyring's key is out of reach.
    if (!keys->current) return fail(std::string(kKeyStoreUnreachableText));

    std::string blob(kHeader.size() + kNonceSize + plain.size() + kTagSize, '\0');
    blob.replace(0, kHeader.size(), kHeader);
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + kHeader.size());
    randombytes_buf(nonce, kNonceSize);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceSize, &sealed_size, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(kHeader.data()), kHeader.size(),
        nullptr, nonce, keys->current->bytes.data());
    blob.resize(kHeader.size() + kNonceSize + static_cast<std::size_t>(sealed_size));
    return blob;
  }

  Result<std::string> unprotect(std::string_view blob) override {
    if (!is_protected(blob)) return fail(std::string(kNotProtectedText));
    if (blob.size() < kHeader.size() + kNonceSize + kTagSize) {
      return fail(std::string(kTruncatedText));
    }
    auto keys = loaded_keys();
    if (!keys) return fail(keys.error());
    for (const std::optional<Key>& key : {keys->current, keys->older}) {
      if (!key) continue;
      if (auto plain = open_with(blob, *key)) return std::move(*plain);
    }
    return fail(std::string(keys->current ? kUnreadableText : kKeyStoreUnreachableText));
  }

  bool is_protected(std::string_view bytes) const override { return bytes.starts_with(kHeader); }

  void stop_waiting() override {
    if (keyring_) keyring_->stop_waiting();
  }

  bool is_stale(std::string_view blob) override {
    if (!is_protected(blob) || blob.size() < kHeader.size() + kNonceSize + kTagSize) return false;
    auto keys = loaded_keys();
    if (!keys || !keys->current || !keys->older || open_with(blob, *keys->current)) return false;
    return open_with(blob, *keys->older).has_value();
  }

 private:
  static std::optional<std::string> open_with(std::string_view blob, const Key& key) {
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kHeader.size());
    const auto* sealed = nonce + kNonceSize;
    const std::size_t sealed_size = blob.size() - kHeader.size() - kNonceSize;
    std::string plain(sealed_size - kTagSize, '\0');
    unsigned long long plain_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr, sealed,
            sealed_size, reinterpret_cast<const unsigned char*>(kHeader.data()), kHeader.size(),
            nonce, key.bytes.data()) != 0) {
      return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(plain_size));
    return plain;
  }

  Result<KeySet> loaded_keys() {
    std::lock_guard lock(mutex_);
    if (keys_) return *keys_;
    if (auto ready = init_sodium(); !ready) return fail(ready.error());
    auto loaded = load_keys();
    if (!loaded) return loaded;
    // Without a key to write with (the keyring away), the next call asks the keyring again.
    if (loaded->current) keys_ = *loaded;
    return *loaded;
  }

  Result<KeySet> load_keys() const {
    Keyring::Lookup found = keyring_ ? keyring_->lookup() : Keyring::Lookup{};
    const bool key_file_place = key_folder_.has_value();
    auto file_key = key_file_place ? read_key_file(*key_folder_ / kKeyFileName)
                                   : Result<std::optional<Key>>(std::optional<Key>());

    if (found.state == Keyring::State::found && found.key.size() == kKeySize) {
      KeySet keys{key_of(found.key), std::nullopt};
      sodium_memzero(found.key.data(), found.key.size());
      if (key_file_place) mark_key_in_keyring(*key_folder_);
      // A key file beside it (made by an older version while the keyring was away) still
      // opens what was written then.
      if (file_key && *file_key && !same_key(**file_key, *keys.current)) keys.older = **file_key;
      return keys;
    }
    if (!file_key) return fail(file_key.error());
    const bool silent = found.state == Keyring::State::unanswered;
    if ((silent || found.state == Keyring::State::unavailable) && key_file_place &&
        key_marked_in_keyring(*key_folder_)) {
      // The keyring's key is the one to write with; until it is back, a key file (made by an
      // older version) only opens what was written under it, and nothing new is written.
      return KeySet{std::nullopt, *file_key};
    }
    // A key file from a run without the keyring stays in use: its blobs must open.
    if (*file_key) return KeySet{**file_key, std::nullopt};
    // A keyring that does not answer may hold a key already: no other key is made meanwhile.
    if (silent) return KeySet{};

    const Key new_key = random_key();
    if (found.state == Keyring::State::absent && keyring_) {
      const Keyring::State stored = keyring_->store(std::string_view(
          reinterpret_cast<const char*>(new_key.bytes.data()), new_key.bytes.size()));
      if (stored == Keyring::State::found) {
        if (key_file_place) mark_key_in_keyring(*key_folder_);
        return KeySet{new_key, std::nullopt};
      }
      // Unanswered: it may still have kept the key, so none goes into a file either.
      if (stored == Keyring::State::unanswered) return KeySet{};
    }
    if (!key_file_place) {
      return fail("the profile key file has no folder: " + key_folder_.error());
    }
    auto made = create_key_file(*key_folder_, new_key);
    if (!made) return fail(made.error());
    return KeySet{*made, std::nullopt};
  }

  Result<fs::path> key_folder_;
  std::shared_ptr<Keyring> keyring_;
  std::mutex mutex_;
  std::optional<KeySet> keys_;
};

}  // namespace

std::shared_ptr<Keyring> make_secret_service_keyring(SecretServiceLimits limits) {
  return std::make_shared<SecretServiceKeyring>(limits);
}

std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& dirs,
                                                          std::shared_ptr<Keyring> keyring) {
  return std::make_unique<UserDataProtection>(dirs, std::move(keyring));
}

std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& dirs) {
  return make_user_data_protection(dirs, make_secret_service_keyring());
}

}  // namespace kv::platform
