// Any bytes read as an update archive are extracted below the folder or refused, never written
// outside it and never a crash. The folder is emptied after every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/zip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dest =
      fs::temp_directory_path() / ("kv-fuzz-zip-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto written = kv::updater::extract_zip(bytes, dest);
  if (written) {
    const std::string root = fs::weakly_canonical(dest).string() + "/";
    for (const fs::path& file : *written) {
      if (!fs::weakly_canonical(file).string().starts_with(root)) __builtin_trap();
    }
  }
  static_cast<void>(kv::updater::check_entry_name(bytes.substr(0, 64)));
  fs::remove_all(dest, ec);
  return 0;
}
