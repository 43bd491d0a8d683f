#include "platform/path_text.h"

#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"

// shellapi.h (CommandLineToArgvW) needs <windows.h> first.
#include <shellapi.h>

namespace kv::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_wide(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return to_utf8(path.native());
}

std::optional<std::string> environment_value(const char* name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      // An empty value and a missing variable both give 0; only the latter sets the error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return to_utf8(value);
    }
    value.resize(length);  // the size needed, with the terminating NUL
  }
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace kv::platform
