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
// The key is loaded (or made) on first use and kept for the life of the object, so protect and
// unprotect of one object always agree.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

// libsecret pulls in GLib; keep it to this file.
#include <libsecret/secret.h>

#include "platform/files.h"
#include "platform/system_error.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader{"\0KVPROT1", 8};
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr const char* kKeyFileName = "profile.key";

constexpr const char* kSchemaName = "com.karvessavpn.desktop.ProfileKey";
constexpr const char* kSchemaAttribute = "purpose";
constexpr const char* kSchemaAttributeValue = "profile-key";
constexpr const char* kKeyringLabel = "Karvessa VPN profile key";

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

bool session_bus_announced() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// ---- Secret Service ----------------------------------------------------------------------------

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kSchemaAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

enum class KeyringState { kFound, kAbsent, kUnavailable };

struct KeyringLookup {
  KeyringState state = KeyringState::kUnavailable;
  Key key;
};

KeyringLookup lookup_keyring_key() {
  KeyringLookup result;
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, kSchemaAttribute,
                                              kSchemaAttributeValue, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return result;
  }
  if (stored == nullptr) {
    result.state = KeyringState::kAbsent;
    return result;
  }
  // A stored value that is not a 32-byte key is treated like an unusable Secret Service.
  std::size_t decoded = 0;
  const std::size_t stored_size = std::char_traits<char>::length(stored);
  if (sodium_base642bin(result.key.bytes.data(), result.key.bytes.size(), stored, stored_size,
                        nullptr, &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
      decoded == kKeySize) {
    result.state = KeyringState::kFound;
  }
  secret_password_free(stored);
  return result;
}

bool store_keyring_key(const Key& key) {
  std::array<char, sodium_base64_ENCODED_LEN(kKeySize, sodium_base64_VARIANT_ORIGINAL)> encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), key.bytes.data(), key.bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(
      key_schema(), SECRET_COLLECTION_DEFAULT, kKeyringLabel, encoded.data(), nullptr, &error,
      kSchemaAttribute, kSchemaAttributeValue, nullptr);
  sodium_memzero(encoded.data(), encoded.size());
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return stored != FALSE;
}

// ---- Key file ----------------------------------------------------------------------------------

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { release(); }
  int release() {
    if (fd_ < 0) return 0;
    const int saved = errno;
    const int result = ::close(fd_);
    fd_ = -1;
    if (result == 0) errno = saved;
    return result;
  }

 private:
  int fd_;
};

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
  if (closer.release() != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(file.c_str());
    return fail(key_file_problem(file, "cannot be written: " + system_error_text(code)));
  }
  return key;
}

Result<Key> key_from_file(const fs::path& folder, const Key& new_key) {
  auto existing = read_key_file(folder / kKeyFileName);
  if (!existing) return fail(existing.error());
  if (*existing) return **existing;
  return create_key_file(folder, new_key);
}

// ---- The protection ----------------------------------------------------------------------------

class UserDataProtection final : public DataProtection {
 public:
  explicit UserDataProtection(const AppDirs& dirs) : key_folder_(dirs.local_app_data_dir()) {}

  Result<std::string> protect(std::string_view plain) override {
    auto key = current_key();
    if (!key) return fail(key.error());

    std::string blob(kHeader.size() + kNonceSize + plain.size() + kTagSize, '\0');
    blob.replace(0, kHeader.size(), kHeader);
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + kHeader.size());
    randombytes_buf(nonce, kNonceSize);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceSize, &sealed_size, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(kHeader.data()), kHeader.size(),
        nullptr, nonce, key->bytes.data());
    blob.resize(kHeader.size() + kNonceSize + static_cast<std::size_t>(sealed_size));
    return blob;
  }

  Result<std::string> unprotect(std::string_view blob) override {
    if (!is_protected(blob)) return fail(std::string(kNotProtectedText));
    if (blob.size() < kHeader.size() + kNonceSize + kTagSize) {
      return fail(std::string(kTruncatedText));
    }
    auto key = current_key();
    if (!key) return fail(key.error());

    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kHeader.size());
    const auto* sealed = nonce + kNonceSize;
    const std::size_t sealed_size = blob.size() - kHeader.size() - kNonceSize;
    std::string plain(sealed_size - kTagSize, '\0');
    unsigned long long plain_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr, sealed,
            sealed_size, reinterpret_cast<const unsigned char*>(kHeader.data()), kHeader.size(),
            nonce, key->bytes.data()) != 0) {
      return fail(std::string(kUnreadableText));
    }
    plain.resize(static_cast<std::size_t>(plain_size));
    return plain;
  }

  bool is_protected(std::string_view bytes) const override { return bytes.starts_with(kHeader); }

 private:
  Result<Key> current_key() {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
    if (auto ready = init_sodium(); !ready) return fail(ready.error());
    auto loaded = load_key();
    if (!loaded) return loaded;
    key_ = *loaded;
    return *loaded;
  }

  Result<Key> load_key() const {
    const Key new_key = random_key();
    if (session_bus_announced()) {
      KeyringLookup found = lookup_keyring_key();
      if (found.state == KeyringState::kFound) return found.key;
      if (found.state == KeyringState::kAbsent) {
        // A key file from a run without a desktop session stays in use: its blobs must open.
        if (key_folder_) {
          auto existing = read_key_file(*key_folder_ / kKeyFileName);
          if (!existing) return fail(existing.error());
          if (*existing) return **existing;
        }
        if (store_keyring_key(new_key)) return new_key;
      }
    }
    if (!key_folder_) {
      return fail("the profile key file has no folder: " + key_folder_.error());
    }
    return key_from_file(*key_folder_, new_key);
  }

  Result<fs::path> key_folder_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

}  // namespace

std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& dirs) {
  return std::make_unique<UserDataProtection>(dirs);
}

}  // namespace kv::platform
