// Any bytes served as the release manifest give a manifest or an error; a manifest that is read
// can be encoded again and read back, as the update check hands it to the page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.h"
#include "util/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = kv::updater::parse_manifest(text);
  if (!manifest) return 0;
  static_cast<void>(kv::updater::select_platform(*manifest, kv::updater::default_platform_keys()));
  auto document = kv::json::parse_bounded(text);
  if (!document) __builtin_trap();
  auto again = kv::json::parse_bounded(kv::json::dump_pretty(*document));
  if (!again || !kv::updater::manifest_from_json(*again)) __builtin_trap();
  return 0;
}
