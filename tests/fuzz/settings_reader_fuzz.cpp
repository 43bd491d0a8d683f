// Any bytes read as a settings file give a record or an error; a record read back from its own
// written form is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = kv::records::read_settings(text);
  if (!settings) return 0;
  auto again = kv::records::read_settings(kv::records::settings_file_form(*settings));
  if (!again || !(*again == *settings)) __builtin_trap();
  return 0;
}
