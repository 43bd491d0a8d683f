#include "platform/program_files.h"

namespace kv::platform {

bool is_program_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const std::wstring extension = path.extension().native();
  if (extension.size() != 4 || extension[0] != L'.') return false;
  for (std::size_t i = 1; i < 4; ++i) {
    wchar_t c = extension[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != L"exe"[i - 1]) return false;
  }
  return true;
}

}  // namespace kv::platform
