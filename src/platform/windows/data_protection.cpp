// Per-user protection of small secrets (the profile) on Windows, with DPAPI.
//
// CryptProtectData seals the bytes under a key that Windows derives from the user's logon
// secret, so only the same user (on the same machine, or roaming with the profile) opens them
// again. A blob as stored:
//   "\0KVDPAPI" (8 bytes) | the DPAPI blob
// The header starts with a NUL byte, which no JSON text can start with, so a plain profile and a
// protected one are told apart by the header alone, as on Linux (where it is "\0KVPROT1").
#include "platform/data_protection.h"

// <windows.h> first: the other Windows headers build on it.
#include "platform/windows/win32.h"

#include <wincrypt.h>

#include <string>

#include "platform/system_error.h"

namespace kv::platform {
namespace {

constexpr std::string_view kHeader{"\0KVDPAPI", 8};

constexpr std::string_view kNotProtectedText =
    "protected data cannot be read: it does not start with the expected header";
constexpr std::string_view kUnreadableText =
    "protected data cannot be read: it was written for another user or has been damaged";
constexpr std::string_view kTooLargeText = "the data is too large to protect";

// DPAPI wants a writable pointer even for its input; it never writes through it.
DATA_BLOB input_blob(std::string_view bytes) {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

bool fits_dword(std::string_view bytes) {
  return bytes.size() <= 0xFFFFFFFFu - kHeader.size();
}

class DpapiProtection final : public DataProtection {
 public:
  Result<std::string> protect(std::string_view plain) override {
    if (!fits_dword(plain)) return fail(std::string(kTooLargeText));
    DATA_BLOB in = input_blob(plain);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      return fail("the data cannot be protected: " + last_system_error_text());
    }
    std::string blob(kHeader);
    blob.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return blob;
  }

  Result<std::string> unprotect(std::string_view blob) override {
    if (!is_protected(blob)) return fail(std::string(kNotProtectedText));
    blob.remove_prefix(kHeader.size());
    if (!fits_dword(blob)) return fail(std::string(kUnreadableText));
    DATA_BLOB in = input_blob(blob);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
      return fail(std::string(kUnreadableText));
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return plain;
  }

  bool is_protected(std::string_view bytes) const override { return bytes.starts_with(kHeader); }
};

}  // namespace

// DPAPI keeps its keys itself; the folders are not needed here.
std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& /*dirs*/) {
  return std::make_unique<DpapiProtection>();
}

}  // namespace kv::platform
