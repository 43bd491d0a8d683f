// Any bytes read as a profile file give a record or an error; a record read back from its own
// written form is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = kv::records::read_profile(text);
  if (!profile) return 0;
  auto again = kv::records::read_profile(kv::records::profile_file_form(*profile));
  if (!again || !(*again == *profile)) __builtin_trap();
  return 0;
}
