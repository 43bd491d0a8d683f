// The Windows argument quoting is plain text work, so its table runs here too; the Windows tests
// start a real child with these arguments under Wine and read them back.
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/windows_command_line_split.h"

namespace kv::platform {
namespace {

using kv::testing::split_windows_command_line;

TEST(WindowsCommandLine, ArgumentsAreQuotedByTheWindowsRules) {
  struct Case {
    std::string argument;
    std::string quoted;
    std::string also_quoted;
  };
  const std::vector<Case> cases = {
      {"run", "run", ""},
      {"C:\\a\\b.json", "C:\\a\\b.json", ""},  // backslashes alone stay as they are
      {"", "\"\"", ""},
      {"a b", "\"a b\"", ""},
      {"tab\there", "\"tab\there\"", ""},
      {"line\nbreak", "\"line\nbreak\"", ""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", ""},
      {"a\\\"b", "\"a\\\\\\\"b\"", ""},                  // a backslash before a quote is doubled
      {"C:\\My Folder\\", "\"C:\\My Folder\\\\\"", ""},  // and before the closing quote
      {"a\\\\b c", "\"a\\\\b c\"", ""},                  // but nowhere else
      {"\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", ""},
      // An installer takes a bare "/" for one of its switches.
      {"a/b", "a/b", ""},
      {"a/b", "\"a/b\"", "/"},
      {"/S", "\"/S\"", "/"},
      {"dir\\", "\"dir\\\\\"", "/\\"},
      {"--minimized", "--minimized", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.argument, c.also_quoted), c.quoted) << c.argument;
  }
}

TEST(WindowsCommandLine, EveryArgumentIsReadBackUnchanged) {
  const std::vector<std::string> arguments = {"run",
                                              "",
                                              "a b",
                                              "tab\there",
                                              "say \"hi\"",
                                              R"(a\\"b c)",
                                              R"(\"x y\)",
                                              R"(q"uote)",
                                              "\\",
                                              R"(C:\My Folder\)",
                                              "a/b",
                                              "/S",
                                              "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0"};
  for (const std::string_view also_quoted : {"", "/"}) {
    std::string line;
    for (const std::string& argument : arguments) {
      if (!line.empty()) line += ' ';
      line += quote_windows_argument(argument, also_quoted);
    }
    EXPECT_EQ(split_windows_command_line(line), arguments) << line;
  }
}

}  // namespace
}  // namespace kv::platform
