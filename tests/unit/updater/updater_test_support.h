// Helpers of the updater tests: minisign key pairs and signatures made with Debian's minisign
// tool (on Windows, where the Linux tool cannot run under Wine, made with libsodium in the tool's
// formats), and tiny ZIP archives with stored entries.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/minisign.h"
#include "util/base64.h"

namespace kv::updater::testing {

// The error of a result, or a marker when it succeeded (error() on a value is undefined).
template <class R>
std::string error_of(const R& result) {
  return result ? std::string("(no error: it succeeded)") : result.error();
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A key pair without a password in `dir`; the public key file as base64, as the updater takes it.
struct MinisignKeys {
  std::filesystem::path secret_key;
  std::string public_key_b64;
};

// The tool's formats made with libsodium: a public key "Ed" + key id + key, a signature "ED"
// (over the BLAKE2b-512 digest) or "Ed" (over the bytes) + key id + signature, and the global
// signature over the signature and the trusted comment. The secret key file holds the key id
// and libsodium's secret key.
inline std::optional<MinisignKeys> sodium_minisign_keys(const std::filesystem::path& dir,
                                                        const std::string& name) {
  if (sodium_init() < 0) return std::nullopt;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string id(8, '\0');
  randombytes_buf(id.data(), id.size());
  const auto sec = dir / (name + ".sodium-key");
  write_text(sec, id + std::string(reinterpret_cast<const char*>(sk), sizeof sk));
  const std::string pub = "untrusted comment: minisign public key\n" +
                          encode_base64("Ed" + id + std::string(reinterpret_cast<char*>(pk), 32)) +
                          "\n";
  return MinisignKeys{sec, encode_base64(pub)};
}

inline std::string sodium_sign(std::string_view message, const std::string& secret_key) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret_key.data()));
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

inline std::optional<std::string> sodium_minisign_sign(const MinisignKeys& keys,
                                                       std::string_view data, bool legacy,
                                                       const std::string& trusted_comment) {
  const std::string secret = read_text(keys.secret_key);
  if (secret.size() != 8 + crypto_sign_SECRETKEYBYTES) return std::nullopt;
  const std::string id = secret.substr(0, 8);
  const std::string sk = secret.substr(8);
  std::string message(data);
  if (!legacy) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  const std::string signature = sodium_sign(message, sk);
  const std::string global = sodium_sign(signature + trusted_comment, sk);
  return encode_base64("untrusted comment: signature from minisign secret key\n" +
                       encode_base64((legacy ? "Ed" : "ED") + id + signature) + "\n" +
                       "trusted comment: " + trusted_comment + "\n" + encode_base64(global) + "\n");
}

#ifdef _WIN32
inline bool minisign_available() {
  return sodium_init() >= 0;
}

inline std::optional<MinisignKeys> generate_minisign_keys(const std::filesystem::path& dir,
                                                          const std::string& name) {
  return sodium_minisign_keys(dir, name);
}

inline std::optional<std::string> minisign_sign(const MinisignKeys& keys,
                                                const std::filesystem::path& /*dir*/,
                                                std::string_view data, bool legacy,
                                                const std::string& trusted_comment = "release") {
  return sodium_minisign_sign(keys, data, legacy, trusted_comment);
}
#else
inline bool minisign_available() {
  return std::system("minisign -v >/dev/null 2>&1") == 0;
}

inline std::optional<MinisignKeys> generate_minisign_keys(const std::filesystem::path& dir,
                                                          const std::string& name) {
  const auto pub = dir / (name + ".pub");
  const auto sec = dir / (name + ".key");
  const std::string cmd = "minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() +
                          "' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return MinisignKeys{sec, encode_base64(read_text(pub))};
}

// The signature file of `data` as base64: prehashed, or the legacy form when `legacy` is set.
inline std::optional<std::string> minisign_sign(const MinisignKeys& keys,
                                                const std::filesystem::path& dir,
                                                std::string_view data, bool legacy,
                                                const std::string& trusted_comment = "release") {
  const auto file = dir / (legacy ? "data-legacy" : "data-prehashed");
  const auto sig = dir / (legacy ? "data-legacy.minisig" : "data-prehashed.minisig");
  write_text(file, data);
  const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                          keys.secret_key.string() + "' -m '" + file.string() + "' -x '" +
                          sig.string() + "' -t '" + trusted_comment +
                          "' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return encode_base64(read_text(sig));
}
#endif

inline std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct ZipEntrySpec {
  std::string name;
  std::string data;          // what the entry holds once extracted
  std::string stored;        // the entry's bytes in the archive; empty: `data` (stored)
  std::uint16_t method = 0;  // 0 stored, 8 deflated (then `stored` holds the raw deflate data)
};

// A single-part archive: local headers with their data, the central directory, the end record.
inline std::string make_zip(const std::vector<ZipEntrySpec>& entries) {
  const auto u16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto u32 = [&](std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  };
  std::string body;
  std::string central;
  for (const auto& e : entries) {
    const std::string& payload = e.method == 0 && e.stored.empty() ? e.data : e.stored;
    const auto offset = static_cast<std::uint32_t>(body.size());
    const auto crc = crc32_of(e.data);
    const auto name_len = static_cast<std::uint32_t>(e.name.size());
    const auto csize = static_cast<std::uint32_t>(payload.size());
    const auto usize = static_cast<std::uint32_t>(e.data.size());

    u32(body, 0x04034b50);
    u16(body, 20);  // version needed
    u16(body, 0);   // flags
    u16(body, e.method);
    u32(body, 0);  // time, date
    u32(body, crc);
    u32(body, csize);
    u32(body, usize);
    u16(body, name_len);
    u16(body, 0);
    body += e.name;
    body += payload;

    u32(central, 0x02014b50);
    u16(central, 20);  // version made by
    u16(central, 20);
    u16(central, 0);
    u16(central, e.method);
    u32(central, 0);
    u32(central, crc);
    u32(central, csize);
    u32(central, usize);
    u16(central, name_len);
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0);  // external attributes
    u32(central, offset);
    central += e.name;
  }
  std::string zip = body + central;
  u32(zip, 0x06054b50);
  u16(zip, 0);
  u16(zip, 0);
  u16(zip, static_cast<std::uint32_t>(entries.size()));
  u16(zip, static_cast<std::uint32_t>(entries.size()));
  u32(zip, static_cast<std::uint32_t>(central.size()));
  u32(zip, static_cast<std::uint32_t>(body.size()));
  u16(zip, 0);
  return zip;
}

}  // namespace kv::updater::testing
