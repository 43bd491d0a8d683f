/*
 * Converts between UTF-8 and the platform's native text for command-line arguments and file paths,
 * and words I/O errors the way Go reports them. On Windows the arguments are re-read from the wide
 * command line and paths are widened before opening, so non-ASCII names survive; elsewhere both
 * pass bytes through unchanged. read_whole_file opens through open_file and words its failures
 * with errno_text, giving texts such as "open PATH: reason".
 */
#include "native_text.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// shellapi.h needs <windows.h> first.
#include <shellapi.h>
#endif

namespace standin {

#ifdef _WIN32
namespace {

std::wstring to_wide(const std::string& text) {
  // Empty input returns at once; a failed conversion (length 0) also yields an empty string. The
  // first call measures and the second writes.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

std::string to_utf8(const wchar_t* text) {
  // With -1 the count includes the terminating NUL, so a length of 1 means an empty string.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // If the wide command line cannot be split, the narrow argv is used as it is.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::FILE* open_file(const std::string& path, const char* mode) {
  // The mode is widened too, since _wfopen takes a wide mode string.
  return ::_wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}
#else
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
#endif

std::string errno_text(int error) {
#ifdef _WIN32
  // On Windows these two errors get the system's wording, as Go prints them, rather than the C
  // runtime's.
  if (error == ENOENT) return "The system cannot find the file specified.";
  if (error == EACCES) return "Access is denied.";
#endif
  std::string text = std::strerror(error);
  // The first letter is lowered in ASCII, as Go's messages read: "No such file or directory"
  // becomes "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

kv::Result<std::string> read_whole_file(const std::string& path) {
  // Cleared so a failed open reports the errno it set.
  errno = 0;
  std::FILE* file = open_file(path, "rb");
  if (file == nullptr) return kv::fail("open " + path + ": " + errno_text(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    content.append(buffer, n);
    // A short read means end of file or an error; ferror below tells the two apart.
    if (n < sizeof buffer) break;
  }
  const int error = std::ferror(file) != 0 ? errno : 0;
  std::fclose(file);
  if (error != 0) return kv::fail("read " + path + ": " + errno_text(error));
  return content;
}

}  // namespace standin
