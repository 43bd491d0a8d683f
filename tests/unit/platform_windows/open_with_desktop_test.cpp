// Starting an installer through the shell. The installer is a copy of this test program: started
// with KV_TEST_INSTALLER_RECORD in its environment it writes what it was started with to that
// file (before any test starts) and exits.
#include "platform/open_with_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"
#include "support/temp_dir.h"

// shellapi.h needs <windows.h> first.
#include <shellapi.h>

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kRecordVariable[] = L"KV_TEST_INSTALLER_RECORD";

// ---- The installer side ----------------------------------------------------------------------

// Lines: the show command the program was given ("none" without one), the command line after the
// program's own name exactly as it came, then each argument as CommandLineToArgvW reads it.
[[noreturn]] void record_start(const std::wstring& record) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ::GetStartupInfoW(&startup);
  std::string text = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0
                         ? std::to_string(startup.wShowWindow)
                         : std::string("none");

  // The program's name ends at its closing quote, or else at the first space.
  std::wstring_view line = ::GetCommandLineW();
  std::size_t end = line.starts_with(L'"') ? line.find(L'"', 1) + 1 : line.find(L' ');
  if (end == std::wstring_view::npos || end > line.size()) end = line.size();
  std::wstring_view rest = line.substr(end);
  if (rest.starts_with(L' ')) rest.remove_prefix(1);
  text += "\n" + to_utf8(rest);

  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) text += "\n" + to_utf8(args[i]);
  ::LocalFree(args);

  // Written whole under another name first: the test reads it as soon as it exists.
  const std::wstring partial = record + L".partial";
  std::ofstream(fs::path(partial), std::ios::binary) << text;
  ::MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING);
  ::ExitProcess(0);
}

[[maybe_unused]] const bool kInstallerRecorded = [] {
  wchar_t record[MAX_PATH * 2];
  const DWORD length = ::GetEnvironmentVariableW(kRecordVariable, record, MAX_PATH * 2);
  if (length > 0 && length < MAX_PATH * 2) record_start(record);
  return false;
}();

// ---- The tests -------------------------------------------------------------------------------

std::optional<std::string> wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

class OpenWithDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where a downloaded installer lands: a folder and a name with spaces and Cyrillic letters.
    const fs::path folder = temp_.path() / fs::path(
                                               L"\x0423\x0441\x0442\x0430\x043D\x043E\x0432"
                                               L"\x043A\x0430 Karvessa");
    fs::create_directory(folder);
    installer_ = folder / "karvessa-vpn 0.1.0-setup.exe";
    const auto self = current_executable_path();
    ASSERT_TRUE(self) << self.error();
    fs::copy_file(*self, installer_);
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(kRecordVariable, nullptr);
    // A started copy may still be exiting; its file can go only after it.
    for (int attempt = 0; attempt < 100 && fs::exists(installer_); ++attempt) {
      std::error_code ignored;
      if (!fs::remove(installer_, ignored)) std::this_thread::sleep_for(50ms);
    }
  }

  // Starts the installer and gives the lines it recorded.
  std::vector<std::string> start_installer(const std::string& parameters) {
    const fs::path record = temp_.path() / ("start-" + std::to_string(++starts_) + ".txt");
    ::SetEnvironmentVariableW(kRecordVariable, record.c_str());
    const Status started = open_with_desktop(installer_, parameters);
    ::SetEnvironmentVariableW(kRecordVariable, nullptr);
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    const auto text = wait_for_file(record);
    if (!text) {
      ADD_FAILURE() << "the installer did not start";
      return {};
    }
    return lines_of(*text);
  }

  kv::testing::TempDir temp_;
  fs::path installer_;
  int starts_ = 0;
};

TEST_F(OpenWithDesktop, TheInstallerGetsTheParametersAsTheyAreWithItsWindowShownNormally) {
  const struct {
    std::string parameters;
    std::vector<std::string> args;
  } cases[] = {
      // An update started from a program that autostart had started.
      {"/P /R /UPDATE /ARGS --minimized", {"/P", "/R", "/UPDATE", "/ARGS", "--minimized"}},
      {"/P /R /UPDATE /ARGS", {"/P", "/R", "/UPDATE", "/ARGS"}},
      // Launch arguments that the caller quoted.
      {"/P /R /UPDATE /ARGS \"--log C:\\\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB\" \"\"",
       {"/P", "/R", "/UPDATE", "/ARGS",
        "--log C:\\\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    const std::vector<std::string> lines = start_installer(c.parameters);
    ASSERT_EQ(lines.size(), 2 + c.args.size());
    EXPECT_EQ(lines[0], std::to_string(SW_SHOWNORMAL));
    EXPECT_EQ(lines[1], c.parameters);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.args);
  }
}

TEST_F(OpenWithDesktop, AProgramThatIsNotThereIsAnError) {
  const Status started = open_with_desktop(temp_.path() / "gone.exe", "/P /R /UPDATE /ARGS");
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
}

}  // namespace
}  // namespace kv::platform
