// Any text posted by a page gives a request or an error, never a crash; a call that is read is
// the same call when the bridge script's form of it is read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = kv::host::parse_page_message(text);
  if (!request || request->kind != kv::host::PageRequest::Kind::invoke) return 0;
  if (request->args_error || request->raw_args) return 0;
  auto again = kv::host::parse_page_message(
      kv::host::invoke_message_text(request->id, request->command, request->args.value));
  if (!again || again->id != request->id || again->command != request->command ||
      kv::json::dump_compact(again->args.value) != kv::json::dump_compact(request->args.value)) {
    __builtin_trap();
  }
  return 0;
}
