// A stand-in for the update installer (Windows): writes the command line it was started with,
// as UTF-8, to "args.txt" beside itself, and ends. The file appears whole (written under another
// name first), so a test can wait for it.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  std::wstring self(MAX_PATH, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, self.data(), MAX_PATH);
  self.resize(length);
  const std::wstring folder = self.substr(0, self.find_last_of(L'\\') + 1);
  const std::wstring part = folder + L"args.txt.part";
  const std::string text = utf8(::GetCommandLineW());
  HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  return ::MoveFileW(part.c_str(), (folder + L"args.txt").c_str()) ? 0 : 1;
}
