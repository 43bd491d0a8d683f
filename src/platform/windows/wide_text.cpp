#include "platform/windows/wide_text.h"

#include <climits>

#include "platform/windows/win32.h"
#include "util/utf8.h"

namespace kv::platform {
namespace {

constexpr wchar_t kReplacement = L'\xFFFD';

// The text with every unpaired surrogate replaced by U+FFFD.
std::wstring with_paired_surrogates(std::wstring_view text) {
  std::wstring out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (is_high_surrogate(out[i]) && i + 1 < out.size() && is_low_surrogate(out[i + 1])) {
      ++i;
    } else if (is_high_surrogate(out[i]) || is_low_surrogate(out[i])) {
      out[i] = kReplacement;
    }
  }
  return out;
}

}  // namespace

// Both directions repair the input first and then convert strictly. The system converters also
// substitute U+FFFD, but how many they emit for one bad sequence differs between Windows versions
// (and Wine); repairing first gives the same result as kv::utf8 everywhere. The texts that cross
// here (paths, arguments, messages, registry values) are far below INT_MAX.
std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  std::string repaired;
  if (!utf8::is_valid_utf8(utf8)) {
    repaired = utf8::to_valid_utf8(utf8);
    utf8 = repaired;
  }
  const int size = static_cast<int>(utf8.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
  return out;
}

std::string to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const std::wstring repaired = with_paired_surrogates(utf16);
  const int size = static_cast<int>(repaired.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, repaired.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, repaired.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

}  // namespace kv::platform
