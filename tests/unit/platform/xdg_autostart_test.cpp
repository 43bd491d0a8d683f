#include "platform/linux/xdg_autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_autostart.h"
#include "platform/files.h"
#include "platform_test_support.h"
#include "support/scoped_umask.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::vector<std::string> kMinimized = {"--minimized"};

// The value of `key` in the file's text ("" when the key is not there).
std::string value_of(const std::string& content, const std::string& key) {
  const std::string prefix = "\n" + key + "=";
  const auto at = ("\n" + content).find(prefix);
  if (at == std::string::npos) return "";
  const auto start = at + prefix.size() - 1;
  return content.substr(start, content.find('\n', start) - start);
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path folder_ = temp_.path() / "config" / "autostart";
  fs::path entry_ = folder_ / "karvessa-vpn.desktop";

  XdgAutostart autostart(fs::path executable = "/opt/karvessa/karvessa-vpn") {
    return XdgAutostart(folder_, std::move(executable), "Karvessa VPN", kMinimized);
  }

  void write_entry(const std::string& content) {
    fs::create_directories(folder_);
    std::ofstream(entry_, std::ios::binary) << content;
  }
};

TEST_F(XdgAutostartTest, EnableWritesAnEntryThatIsEnabled) {
  auto entry = autostart();
  EXPECT_EQ(entry.is_enabled(), false);
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);

  const std::string content = read_file_bytes(entry_).value_or("");
  EXPECT_TRUE(content.starts_with("[Desktop Entry]\n")) << content;
  EXPECT_EQ(value_of(content, "Type"), "Application");
  EXPECT_EQ(value_of(content, "Name"), "Karvessa VPN");
  EXPECT_EQ(value_of(content, "Exec"), "/opt/karvessa/karvessa-vpn --minimized");
  EXPECT_EQ(value_of(content, "X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(value_of(content, "Hidden"), "false");
  EXPECT_EQ(value_of(content, "NoDisplay"), "false");
}

TEST_F(XdgAutostartTest, EnableSwitchesAnEntryBackOn) {
  write_entry("[Desktop Entry]\nExec=/old/path\nHidden=true\n");
  auto entry = autostart();
  EXPECT_EQ(entry.is_enabled(), false);
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);
}

// The entry names what runs at every sign-in: only the user may change it, whatever the umask,
// also when an open entry was there before. The folders made for it are the user's alone; a
// folder that was there keeps its mode.
TEST_F(XdgAutostartTest, TheEntryAndTheFoldersMadeForItAreTheUsersAloneUnderAnyUmask) {
  kv::testing::ScopedUmask open_umask(0);
  ::chmod(temp_.path().c_str(), 0755);
  auto entry = autostart();
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(test_support::file_mode(entry_), 0600u);
  EXPECT_EQ(test_support::file_mode(folder_), 0700u);
  EXPECT_EQ(test_support::file_mode(folder_.parent_path()), 0700u);
  EXPECT_EQ(test_support::file_mode(temp_.path()), 0755u);

  write_entry("[Desktop Entry]\nExec=/somebody/else\n");
  ::chmod(entry_.c_str(), 0666);
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(test_support::file_mode(entry_), 0600u);
  EXPECT_EQ(value_of(read_file_bytes(entry_).value_or(""), "Exec"),
            "/opt/karvessa/karvessa-vpn --minimized");
  EXPECT_EQ(test_support::names_in(folder_), std::vector<std::string>{"karvessa-vpn.desktop"});
}

TEST_F(XdgAutostartTest, ExecLineQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    const char* executable;
    const char* exec;  // as it stands in the file
  };
  const Case cases[] = {
      {"/opt/My Apps/kv", R"("/opt/My Apps/kv" --minimized)"},
      // Inside quotes '"' gets a backslash, which the file's string escapes double again.
      {R"(/opt/a"b/kv)", R"("/opt/a\\"b/kv" --minimized)"},
      {R"(/opt/back\slash/kv)", R"("/opt/back\\\\slash/kv" --minimized)"},
      {"/opt/$HOME/kv", R"("/opt/\\$HOME/kv" --minimized)"},
      {"/opt/it's/kv", R"("/opt/it's/kv" --minimized)"},
      {"/opt/100%/kv", "/opt/100%%/kv --minimized"},
      {"/opt/tab\there/kv", R"("/opt/tab\there/kv" --minimized)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(autostart(c.executable).enable()) << c.executable;
    EXPECT_EQ(value_of(read_file_bytes(entry_).value_or(""), "Exec"), c.exec) << c.executable;
  }
}

TEST(ExecValue, QuotesOnlyTheArgumentsThatNeedIt) {
  EXPECT_EQ(exec_value("/usr/bin/kv", {"--minimized", "--name=a b", "", "x;y"}),
            R"(/usr/bin/kv --minimized "--name=a b" "" "x;y")");
}

TEST(AutostartFileName, IsTheEntryNameInLowerCaseWithDashes) {
  EXPECT_EQ(autostart_file_name("Karvessa VPN"), "karvessa-vpn.desktop");
  EXPECT_EQ(autostart_file_name("kv"), "kv.desktop");
  EXPECT_EQ(autostart_file_name("A/B"), "a-b.desktop");
}

TEST_F(XdgAutostartTest, IsEnabledReadsTheDesktopEntryGroup) {
  struct Case {
    const char* what;
    const char* content;
    bool enabled;
  };
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nExec=kv\n", true},
      {"any exec value", "[Desktop Entry]\nExec=\n", true},
      {"hidden", "[Desktop Entry]\nExec=kv\nHidden=true\n", false},
      {"gnome off", "[Desktop Entry]\nExec=kv\nX-GNOME-Autostart-enabled=false\n", false},
      {"spaces around =", "[Desktop Entry]\nExec = kv\nHidden = true\n", false},
      {"crlf lines", "[Desktop Entry]\r\nExec=kv\r\nHidden=true\r\n", false},
      {"switched on", "[Desktop Entry]\nExec=kv\nHidden=false\nX-GNOME-Autostart-enabled=true\n",
       true},
      {"booleans are case-sensitive",
       "[Desktop Entry]\nExec=kv\nHidden=True\nX-GNOME-Autostart-enabled=FALSE\n", true},
      {"commented out", "[Desktop Entry]\nExec=kv\n#Hidden=true\n", true},
      {"no exec", "[Desktop Entry]\nType=Application\nName=Karvessa VPN\n", false},
      {"exec in another group", "[Desktop Entry]\nName=kv\n[Desktop Action x]\nExec=kv\n", false},
      {"hidden in another group", "[Desktop Entry]\nExec=kv\n[Desktop Action x]\nHidden=true\n",
       true},
      {"no group", "Exec=kv\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    write_entry(c.content);
    EXPECT_EQ(autostart().is_enabled(), c.enabled) << c.what;
  }
}

TEST_F(XdgAutostartTest, IsEnabledReportsProblemsOtherThanAMissingEntry) {
  EXPECT_EQ(autostart().is_enabled(), false);  // neither folder nor file

  fs::create_directories(entry_);
  EXPECT_EQ(autostart().is_enabled().error(), "Is a directory (os error 21)");

  fs::remove_all(folder_);
  std::ofstream(folder_) << "not a folder";
  EXPECT_EQ(autostart().is_enabled().error(), "Not a directory (os error 20)");
}

TEST_F(XdgAutostartTest, DisableRemovesTheEntryAndFailsWhenItIsMissing) {
  auto entry = autostart();
  ASSERT_TRUE(entry.enable());
  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(entry.is_enabled(), false);

  const auto again = entry.disable();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No such file or directory (os error 2)");
}

TEST_F(XdgAutostartTest, UnknownFolderOrExecutableIsGivenBack) {
  XdgAutostart no_folder(fail("unknown path"), fs::path("/opt/kv"), "Karvessa VPN", kMinimized);
  EXPECT_EQ(no_folder.is_enabled().error(), "unknown path");
  EXPECT_EQ(no_folder.enable().error(), "unknown path");
  EXPECT_EQ(no_folder.disable().error(), "unknown path");

  XdgAutostart no_executable(folder_, fail("No such file or directory (os error 2)"),
                             "Karvessa VPN", kMinimized);
  EXPECT_EQ(no_executable.enable().error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(entry_));
}

TEST_F(XdgAutostartTest, SystemEntryUsesTheConfigHomeAndThisExecutable) {
  test_support::ScopedEnv config("XDG_CONFIG_HOME", (temp_.path() / "config").string());
  const auto entry = make_system_autostart("Karvessa VPN", kMinimized);
  ASSERT_TRUE(entry->enable());
  EXPECT_EQ(entry->is_enabled(), true);

  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(value_of(read_file_bytes(entry_).value_or(""), "Exec"), exec_value(self, kMinimized));
  EXPECT_TRUE(value_of(read_file_bytes(entry_).value_or(""), "Exec").ends_with(" --minimized"));
}

// Higher layers test against FakeAutostart; it must answer like the real entry does.
TEST_F(XdgAutostartTest, FakeAnswersLikeTheRealEntry) {
  auto real = autostart();
  FakeAutostart fake;
  const auto same = [](const auto& a, const auto& b) {
    return a.has_value() == b.has_value() && (a ? a == b : a.error() == b.error());
  };
  EXPECT_TRUE(same(real.is_enabled(), fake.is_enabled()));
  EXPECT_TRUE(same(real.disable(), fake.disable()));
  EXPECT_TRUE(same(real.enable(), fake.enable()));
  EXPECT_TRUE(same(real.is_enabled(), fake.is_enabled()));

  write_entry("[Desktop Entry]\nExec=kv\nX-GNOME-Autostart-enabled=false\n");
  fake.switched_off = true;
  EXPECT_TRUE(same(real.is_enabled(), fake.is_enabled()));
  EXPECT_TRUE(same(real.enable(), fake.enable()));
  EXPECT_TRUE(same(real.is_enabled(), fake.is_enabled()));
  EXPECT_TRUE(same(real.disable(), fake.disable()));
  EXPECT_TRUE(same(real.is_enabled(), fake.is_enabled()));
  EXPECT_EQ(fake.queries, 5);
  EXPECT_EQ(fake.enables, 2);
  EXPECT_EQ(fake.disables, 2);
}

}  // namespace
}  // namespace kv::platform
