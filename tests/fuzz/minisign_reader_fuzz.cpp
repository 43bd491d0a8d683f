// Any public key and signature files, as base64 or not, give a verdict, never a crash. The input
// is the key file, a NUL byte, then the signature file; both are also tried as they are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view key = input.substr(0, split);
  const std::string_view signature =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  constexpr std::string_view kData = "the signed bytes\n";
  static_cast<void>(kv::updater::verify_minisign(kData, kv::updater::encode_base64(key),
                                                 kv::updater::encode_base64(signature)));
  static_cast<void>(kv::updater::verify_minisign(kData, key, signature));
  auto decoded = kv::updater::decode_base64(input);
  if (decoded && kv::updater::encode_base64(*decoded) != input) __builtin_trap();
  return 0;
}
