// The argument forms the page may run sing-box with, and the files they may name.
#include "app/sidecar_args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/path_text.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::app {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Paths go to admit as UTF-8 text, in the same form the page sends them.
std::string text(const fs::path& path) {
  return platform::path_to_utf8(path);
}

// folder_ is the sing-box folder. It holds two configs directly, one config in a subfolder, and a
// directory named dir.json. secret.json lies in a separate temp folder.
class SidecarArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::testing::write_file(folder_ / "active.json", "{}");
    kv::testing::write_file(folder_ / "kill-switch.json", "{}");
    kv::testing::write_file(folder_ / "sub" / "nested.json", "{}");
    fs::create_directories(folder_ / "dir.json");
    kv::testing::write_file(elsewhere_.path() / "secret.json", "{}");
  }

  // A symbolic link in the sing-box folder; false where links cannot be made (Windows without
  // the right to make them).
  bool link(const std::string& name, const fs::path& target, bool directory = false) {
    std::error_code ec;
    if (directory) {
      fs::create_directory_symlink(target, folder_ / name, ec);
    } else {
      fs::create_symlink(target, folder_ / name, ec);
    }
    // True only if the link was made; the callers add a link case only then.
    return !ec;
  }

  Result<Args> admit(const Args& args) { return admit_sidecar_args(args, folder_); }

  kv::testing::TempDir root_;
  kv::testing::TempDir elsewhere_;
  fs::path folder_ = root_.path() / "singbox";
};

// An accepted form comes back with its file replaced by the canonical path. For example,
// "active.json" becomes the absolute path of folder_/active.json. Every other shape gets the one
// forms text, including a different case, an attached value, a long flag, extra flags before or
// after -c, and other subcommands.
TEST_F(SidecarArgs, OnlyTheProgramsOwnFormsAreRun) {
  const std::string active = text(fs::canonical(folder_ / "active.json"));
  EXPECT_EQ(admit({"version"}), Args{"version"});
  EXPECT_EQ(admit({"check", "-c", "active.json"}), (Args{"check", "-c", active}));
  EXPECT_EQ(admit({"run", "-c", text(folder_ / "active.json")}), (Args{"run", "-c", active}));
  EXPECT_EQ(admit({"run", "-c", text(folder_ / "." / "kill-switch.json")}),
            (Args{"run", "-c", text(fs::canonical(folder_ / "kill-switch.json"))}));

  const std::vector<Args> refused = {
      {},
      {""},
      {"merge", "/tmp/x"},
      {"merge", "-c", "active.json", "/tmp/x"},
      {"version", "extra"},
      {"Version"},
      {"check"},
      {"check", "-c"},
      {"check", "active.json"},
      {"check", "-C", "active.json"},
      {"check", "-c=active.json"},
      {"check", "--config", "active.json"},
      {"run", "-c", "active.json", "-D", "/tmp"},
      {"run", "-c", "active.json", "--disable-color"},
      {"run", "-D", "/tmp", "-c", "active.json"},
      {"format", "-w", "-c", "active.json"},
      {"generate", "tls-keypair", "x"},
  };
  for (const Args& args : refused) {
    const auto result = admit(args);
    ASSERT_FALSE(result) << ::testing::PrintToString(args);
    EXPECT_EQ(result.error(), kSidecarFormsText) << ::testing::PrintToString(args);
  }
}

TEST_F(SidecarArgs, TheFileMustLieInTheSingBoxFolder) {
  // Refused names include parent steps even when they lead back inside, a file in a subfolder, a
  // directory, a missing file, and the folder itself. The last one is a name with a NUL after
  // "active.json", kept whole by the explicit length of 20.
  std::vector<std::string> refused = {
      "",
      "../x",
      "../singbox/active.json",
      "sub/../active.json",
      text(folder_ / ".." / "singbox" / "active.json"),
      text(elsewhere_.path() / "secret.json"),
      "sub/nested.json",
      "dir.json",
      "missing.json",
      ".",
      std::string("active.json\0/../../x", 20),
  };
#ifndef _WIN32
  refused.push_back("/etc/passwd");
#endif
  // Links that lead out of the folder, as the file or as a folder on its way.
  if (link("escape.json", elsewhere_.path() / "secret.json")) refused.push_back("escape.json");
  if (link("outside", elsewhere_.path(), true)) refused.push_back("outside/secret.json");
  for (const std::string& file : refused) {
    for (const char* command : {"check", "run"}) {
      const auto result = admit({command, "-c", file});
      ASSERT_FALSE(result) << file;
      // For check and run alike, the error is the file text followed by the file as it was sent.
      EXPECT_EQ(result.error(), std::string(kSidecarFileText) + file);
    }
  }
  // A link that stays in the folder is followed: sing-box gets the file it leads to.
  if (link("current.json", folder_ / "active.json")) {
    // A link to a file inside the folder is followed, and sing-box gets the target's canonical
    // path, not the link's.
    EXPECT_EQ(admit({"run", "-c", "current.json"}),
              (Args{"run", "-c", text(fs::canonical(folder_ / "active.json"))}));
  }
}

}  // namespace
}  // namespace kv::app
