// Minisign signatures of downloaded updates, and the base64 coding they travel in.
//
// The public key and the signature are each the base64 of a whole minisign file:
//   public key:  "untrusted comment: ...", then base64 of "Ed" + 8-byte key id + 32-byte key
//   signature:   "untrusted comment: ...", then base64 of the algorithm ("ED": Ed25519 over the
//                BLAKE2b-512 of the data; "Ed": over the data itself) + key id + 64-byte
//                signature, then "trusted comment: ...", then base64 of the 64-byte signature
//                of (signature + trusted comment text)
// Lines may end in LF or CRLF and the last may have a line ending. Nothing else is accepted:
// no blank lines, no further lines, no white space around the base64.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::updater {

inline constexpr std::string_view kErrorMinisignEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kErrorSignatureKeyMismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kErrorSignatureVerification = "The signature verification failed";
inline constexpr std::string_view kErrorSignatureNotText =
    "The signature could not be decoded, please check that it is a valid base64 string.";
inline constexpr std::string_view kErrorPublicKeyNotText =
    "The public key could not be decoded, please check that it is a valid base64 string.";

Status verify_minisign(std::string_view data, std::string_view public_key_b64,
                       std::string_view signature_b64);

}  // namespace kv::updater
