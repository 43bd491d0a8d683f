// The Windows folder chain is plain text work, so its table runs here too; the Windows tests
// make real folders through it under Wine.
#include "platform/windows_path_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {
namespace {

// The path for a trace line; the tables hold ASCII only.
std::string shown(std::wstring_view path) {
  std::string out;
  for (const wchar_t c : path) out += static_cast<char>(c);
  return out;
}

TEST(WindowsFolderChain, EveryKindOfRootIsKeptWholeAndTheFoldersFollowIt) {
  struct Case {
    std::wstring path;
    std::wstring root;
    std::vector<std::wstring> folders;
  };
  const Case cases[] = {
      {LR"(C:\Users\u\AppData)",
       LR"(C:\)",
       {LR"(C:\Users)", LR"(C:\Users\u)", LR"(C:\Users\u\AppData)"}},
      {LR"(c:/a/b/)", LR"(c:\)", {LR"(c:\a)", LR"(c:\a\b)"}},
      {LR"(C:\)", LR"(C:\)", {}},
      // A redirected roaming folder: the share is the root, never a folder to make.
      {LR"(\\fileserver\users$\ivan\AppData\Roaming)",
       LR"(\\fileserver\users$\)",
       {LR"(\\fileserver\users$\ivan)", LR"(\\fileserver\users$\ivan\AppData)",
        LR"(\\fileserver\users$\ivan\AppData\Roaming)"}},
      {LR"(//srv/share/dir)", LR"(\\srv\share\)", {LR"(\\srv\share\dir)"}},
      {LR"(\\srv\share)", LR"(\\srv\share\)", {}},
      {LR"(\\?\C:\a\b)", LR"(\\?\C:\)", {LR"(\\?\C:\a)", LR"(\\?\C:\a\b)"}},
      {LR"(\\?\UNC\srv\share\a)", LR"(\\?\UNC\srv\share\)", {LR"(\\?\UNC\srv\share\a)"}},
      {LR"(\\?\unc\srv\share)", LR"(\\?\unc\srv\share\)", {}},
      // The verbatim form takes a slash as part of a name, as Windows does.
      {LR"(\\?\C:\a/b)", LR"(\\?\C:\)", {LR"(\\?\C:\a/b)"}},
      {LR"(\\?\Volume{0b1c}\data)", LR"(\\?\Volume{0b1c}\)", {LR"(\\?\Volume{0b1c}\data)"}},
      {LR"(\\.\C:\a)", LR"(\\.\C:\)", {LR"(\\.\C:\a)"}},
      {LR"(\\.\UNC\srv\share\a)", LR"(\\.\UNC\srv\share\)", {LR"(\\.\UNC\srv\share\a)"}},
      {LR"(C:\a\\\b)", LR"(C:\)", {LR"(C:\a)", LR"(C:\a\b)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.path));
    const auto chain = windows_folder_chain(c.path);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->root, c.root);
    EXPECT_EQ(chain->folders, c.folders);
  }
}

TEST(WindowsFolderChain, PathsWithoutAWholeRootGiveNothing) {
  for (const std::wstring path :
       {LR"()", LR"(dir\sub)", LR"(C:dir)", LR"(C:)", LR"(\dir)", LR"(\\srv)", LR"(\\srv\)",
        LR"(\\\srv\share)", LR"(\\?\)", LR"(\\?\UNC\srv)", LR"(\\?\UNC\srv\)", LR"(1:\a)"}) {
    SCOPED_TRACE(shown(path));
    EXPECT_FALSE(windows_folder_chain(path).has_value());
  }
}

}  // namespace
}  // namespace kv::platform
