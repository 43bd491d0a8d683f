/*
 * Verifies a minisign signature of downloaded bytes against a public key, where each is given as
 * base64 of a whole minisign file. verify_minisign decodes both, requires them to be UTF-8 text,
 * splits them with split_lines and parses them into PublicKey and Signature; decode_exact turns
 * each base64 line into a fixed-size array. The key ids must match before any cryptography runs.
 * Then libsodium's Ed25519 checks the data signature, and after it the global signature over the
 * signature and the trusted comment.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "util/utf8.h"

namespace kv::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

// Filled from the 42-byte decoded key line: 2 algorithm bytes, then the 8-byte key id, then the
// 32-byte Ed25519 key.
struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  // Set for the "ED" tag, where the signature covers the BLAKE2b-512 digest of the data instead of
  // the data itself.
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Lines split at LF with one CR before it dropped; one line ending after the last line is fine.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? text.size() - start : lf - start);
    // Only a CR that stands before an LF is dropped; a CR at the very end of text without an LF
    // stays, and the base64 check then refuses it.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (lf == std::string_view::npos) {
      // An empty remainder after a final LF is dropped, so "a\r\nb\n" gives two lines. "a\n\n"
      // keeps its blank second line, which later fails decoding. Empty text still gives one empty
      // line.
      if (!line.empty() || lines.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// The base64 line decoded, when it is exactly `size` bytes.
template <std::size_t N>
bool decode_exact(std::string_view line, std::array<unsigned char, N>& out) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != N) return false;
  std::memcpy(out.data(), bytes->data(), N);
  return true;
}

Result<PublicKey> read_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail(std::string(kErrorMinisignEncoding));
  }
  std::array<unsigned char, 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES> raw{};
  if (!decode_exact(lines[1], raw) || raw[0] != 'E' || raw[1] != 'd') {
    return fail(std::string(kErrorMinisignEncoding));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw.data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail(std::string(kErrorMinisignEncoding));
  }
  std::array<unsigned char, 2 + kKeyIdBytes + crypto_sign_BYTES> raw{};
  if (!decode_exact(lines[1], raw) || raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) {
    return fail(std::string(kErrorMinisignEncoding));
  }
  Signature sig;
  sig.prehashed = raw[1] == 'D';
  std::memcpy(sig.key_id.data(), raw.data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw.data() + 2 + kKeyIdBytes, sig.signature.size());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!decode_exact(lines[3], sig.global_signature)) {
    return fail(std::string(kErrorMinisignEncoding));
  }
  return sig;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // libsodium's decoder reads some bytes above 0x7F as alphabet characters ("\xE0" as "/"), so
  // the alphabet is checked here first.
  const auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  };
  if (!std::ranges::all_of(text, in_alphabet)) {
    return fail("invalid base64: the text is not standard base64 with padding");
  }
  // Three bytes of room per four characters plus slack: four characters get 6 bytes of room and
  // decode to at most 3.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // The end check requires the decoder to have consumed every character; a stop partway through
  // counts as an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid base64: the text is not standard base64 with padding");
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Status verify_minisign(std::string_view data, std::string_view public_key_b64,
                       std::string_view signature_b64) {
  // sodium_init may be called again and again; only a negative result means libsodium cannot be
  // used, and then nothing is verified.
  if (sodium_init() < 0) return fail("the cryptography library could not be initialised");

  auto key_text = decode_base64(public_key_b64);
  if (!key_text) return fail(key_text.error());
  if (!utf8::is_valid_utf8(*key_text)) return fail(std::string(kErrorPublicKeyNotText));
  auto sig_text = decode_base64(signature_b64);
  if (!sig_text) return fail(sig_text.error());
  if (!utf8::is_valid_utf8(*sig_text)) return fail(std::string(kErrorSignatureNotText));

  auto key = read_public_key(*key_text);
  if (!key) return fail(key.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return fail(sig.error());
  // Compared before any signature check, so a signature made with another key gets the mismatch
  // text and not the verification failure.
  if (key->key_id != sig->key_id) return fail(std::string(kErrorSignatureKeyMismatch));

  int rc = 0;
  if (sig->prehashed) {
    // crypto_generichash is BLAKE2b, and at its maximum output of 64 bytes it gives the
    // BLAKE2b-512 digest that "ED" signatures cover.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes_of(data), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(),
                                     key->key.data());
  } else {
    rc = crypto_sign_verify_detached(sig->signature.data(), bytes_of(data), data.size(),
                                     key->key.data());
  }
  if (rc != 0) return fail(std::string(kErrorSignatureVerification));

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so a
  // changed comment fails this second check even when the data signature holds.
  std::string global(sig->signature.begin(), sig->signature.end());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), bytes_of(global), global.size(),
                                  key->key.data()) != 0) {
    return fail(std::string(kErrorSignatureVerification));
  }
  return {};
}

}  // namespace kv::updater
