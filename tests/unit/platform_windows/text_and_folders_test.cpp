// UTF-8 <-> UTF-16 at the API edge, the system's error texts and the known folders.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/app_dirs.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/windows/known_folders.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"
#include "support/temp_dir.h"
#include "util/utf8.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

struct TextCase {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

class WideText : public ::testing::TestWithParam<TextCase> {};

TEST_P(WideText, ValidTextRoundTrips) {
  const TextCase& c = GetParam();
  EXPECT_EQ(to_wide(c.utf8), c.utf16);
  EXPECT_EQ(to_utf8(c.utf16), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WideText,
    ::testing::Values(TextCase{"Empty", "", L""},
                      TextCase{"Ascii", "sing-box.exe", L"sing-box.exe"},
                      TextCase{"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                               L"\x041F\x0440\x0438\x0432\x0435\x0442"},
                      // U+1F600 needs a surrogate pair in UTF-16.
                      TextCase{"OutsideTheBasicPlane", "a\xF0\x9F\x98\x80z", L"a\xD83D\xDE00z"},
                      TextCase{"EmbeddedNul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(WideText, EachInvalidUtf8SequenceBecomesOneReplacementCharacter) {
  EXPECT_EQ(to_wide("a\xFF"
                    "b"),
            L"a\xFFFD"
            L"b");
  EXPECT_EQ(to_wide("\xD0"), L"\xFFFD");  // cut short at the end
  EXPECT_EQ(to_wide("\xE2\x82"
                    "x"),
            L"\xFFFD"
            L"x");                                            // one maximal subpart
  EXPECT_EQ(to_wide("\xC0\xAF"), L"\xFFFD\xFFFD");            // overlong form
  EXPECT_EQ(to_wide("\xED\xA0\x80"), L"\xFFFD\xFFFD\xFFFD");  // an encoded surrogate
  EXPECT_EQ(to_wide("\xD0\x9F\xFF\xD0\x9F"), L"\x041F\xFFFD\x041F");
}

TEST(WideText, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(to_utf8(std::wstring{L'a', wchar_t(0xD800), L'b'}), "a" + replacement + "b");
  EXPECT_EQ(to_utf8(std::wstring{wchar_t(0xDC00)}), replacement);
  EXPECT_EQ(to_utf8(std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}), replacement + replacement);
}

TEST(PathText, PathsAreDecodedAndEncodedAsUtf8) {
  // "C:\Пользователи\Ёж\active.json": mingw's path(std::string) would take each byte as a
  // character of the ANSI code page.
  const std::string utf8 =
      "C:"
      "\\\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB5\xD0\xBB"
      "\xD0\xB8\\\xD0\x81"
      "\xD0\xB6\\active.json";
  const std::wstring wide =
      L"C:\\\x041F\x043E\x043B\x044C\x0437\x043E\x0432\x0430\x0442\x0435\x043B\x0438\\\x0401\x0436"
      L"\\active.json";
  EXPECT_EQ(path_from_utf8(utf8).native(), wide);
  EXPECT_EQ(path_to_utf8(fs::path(wide)), utf8);
  // Bad input on either side becomes U+FFFD; nothing throws.
  EXPECT_EQ(path_from_utf8("a\xFF"
                           "b")
                .native(),
            L"a\xFFFD"
            L"b");
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring{L'a', wchar_t(0xD800), L'b'})),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring{wchar_t(0xDC00)})), "\xEF\xBF\xBD");
}

TEST(PathText, EnvironmentValuesAreReadAsUtf16) {
  const wchar_t* name = L"KV_TEST_ENVIRONMENT_VALUE";
  ASSERT_TRUE(::SetEnvironmentVariableW(name, L"D:\\\x0421\x0431\x043E\x0440\x043A\x0430"));
  EXPECT_EQ(environment_value("KV_TEST_ENVIRONMENT_VALUE"),
            "D:\\\xD0\xA1\xD0\xB1\xD0\xBE\xD1\x80\xD0\xBA\xD0\xB0");  // "Сборка"
  const std::wstring long_value(1000, L'\x0416');                     // beyond the first buffer
  ASSERT_TRUE(::SetEnvironmentVariableW(name, long_value.c_str()));
  EXPECT_EQ(environment_value("KV_TEST_ENVIRONMENT_VALUE"), to_utf8(long_value));
  ASSERT_TRUE(::SetEnvironmentVariableW(name, L""));
  EXPECT_EQ(environment_value("KV_TEST_ENVIRONMENT_VALUE"), "");
  ASSERT_TRUE(::SetEnvironmentVariableW(name, nullptr));
  EXPECT_EQ(environment_value("KV_TEST_ENVIRONMENT_VALUE"), std::nullopt);
}

TEST(SystemErrorText, IsTheSystemMessageThenTheCode) {
  for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}) {
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    const std::string text = system_error_text(code);
    ASSERT_TRUE(text.ends_with(suffix)) << text;
    const std::string message = text.substr(0, text.size() - suffix.size());
    ASSERT_FALSE(message.empty());
    // FormatMessage ends its texts with a line break; none of it is kept.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(message.back(), ' ');
  }
  EXPECT_NE(system_error_text(ERROR_FILE_NOT_FOUND), system_error_text(ERROR_ACCESS_DENIED));
}

TEST(SystemErrorText, CodeWithoutAMessageStillNamesTheCode) {
  // A code with the customer bit set: the system has no text for it.
  EXPECT_EQ(system_error_text(0x20001234), "Unknown error 536875572 (os error 536875572)");
}

TEST(SystemErrorText, LastErrorReadsGetLastError) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(last_system_error_text(), system_error_text(ERROR_ACCESS_DENIED));
}

// Run by its own CTest entry under a Russian locale (Wine then uses code page 1251 and the
// Russian system texts); skipped in the ordinary run.
TEST(SystemTextsInRussian, ReachTheProgramAsUtf8) {
  if (::GetACP() != 1251) {
    if (environment_value("KV_EXPECT_RUSSIAN") == "1") FAIL() << "the locale is not Russian";
    GTEST_SKIP() << "runs under LANG=ru_RU.UTF-8 (its own CTest entry)";
  }
  // What the C++ library would give: the ANSI code page's bytes, no UTF-8.
  const std::error_code denied(ERROR_ACCESS_DENIED, std::system_category());
  ASSERT_FALSE(utf8::is_valid_utf8(denied.message()));

  const std::string text = system_error_text(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(utf8::is_valid_utf8(text)) << text;
  EXPECT_NE(text.find_first_of("\xD0\xD1"), std::string::npos) << "no Cyrillic letter: " << text;
  EXPECT_EQ(error_code_text(denied), text);
  // Texts of the platform layer's own failures: a file in a folder's place, a missing folder.
  const kv::testing::TempDir temp;
  ASSERT_TRUE(replace_file(temp.path() / "file", "x"));
  for (const std::string& worded :
       {error_code_text(std::make_error_code(std::errc::no_such_file_or_directory)),
        create_dirs(temp.path() / "file" / "sub").error(),
        read_file_bytes(temp.path() / "none" / "file").error()}) {
    EXPECT_TRUE(utf8::is_valid_utf8(worded)) << worded;
    EXPECT_FALSE(worded.empty());
  }
}

TEST(KnownFolders, AppFoldersAreTheUsersFoldersWithTheIdentifier) {
  const auto dirs = make_system_app_dirs();
  const auto roaming = dirs->roaming_app_data_dir();
  const auto local = dirs->local_app_data_dir();
  ASSERT_TRUE(roaming) << roaming.error();
  ASSERT_TRUE(local) << local.error();
  for (const fs::path& folder : {*roaming, *local}) {
    EXPECT_EQ(folder.filename(), "com.karvessavpn.desktop");
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::is_directory(folder.parent_path())) << folder;
  }
  EXPECT_NE(*roaming, *local);
}

TEST(KnownFolders, AnUnknownFolderIsUnknownPath) {
  const GUID nothing = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  const auto folder = known_folder_path(nothing);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "unknown path");
}

}  // namespace
}  // namespace kv::platform
