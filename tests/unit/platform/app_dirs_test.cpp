#include "platform/app_dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/linux/xdg_dirs.h"
#include "platform_test_support.h"

namespace kv::platform {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup_in(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string text_of(const Result<std::filesystem::path>& path) {
  return path ? path->string() : "error: " + path.error();
}

struct DirsCase {
  const char* name;
  Env env;
  std::string roaming;
  std::string local;
  std::string cache;
  friend void PrintTo(const DirsCase& c, std::ostream* os) { *os << c.name; }
};

class AppDirsFromEnv : public ::testing::TestWithParam<DirsCase> {};

TEST_P(AppDirsFromEnv, PicksTheXdgFolderElseHomeElseUnknown) {
  const DirsCase& c = GetParam();
  const auto dirs = make_xdg_app_dirs(lookup_in(c.env));
  EXPECT_EQ(text_of(dirs->roaming_app_data_dir()), c.roaming);
  EXPECT_EQ(text_of(dirs->local_app_data_dir()), c.local);
  EXPECT_EQ(text_of(dirs->cache_app_data_dir()), c.cache);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppDirsFromEnv,
    ::testing::Values(
        DirsCase{"XdgVariables",
                 {{"XDG_CONFIG_HOME", "/x/conf"},
                  {"XDG_DATA_HOME", "/x/data"},
                  {"XDG_CACHE_HOME", "/x/cache"},
                  {"HOME", "/h"}},
                 "/x/conf/com.karvessavpn.desktop",
                 "/x/data/com.karvessavpn.desktop",
                 "/x/cache/com.karvessavpn.desktop"},
        DirsCase{"HomeOnly",
                 {{"HOME", "/home/ann"}},
                 "/home/ann/.config/com.karvessavpn.desktop",
                 "/home/ann/.local/share/com.karvessavpn.desktop",
                 "/home/ann/.cache/com.karvessavpn.desktop"},
        DirsCase{"EmptyOrRelativeXdgFallsBackToHome",
                 {{"XDG_CONFIG_HOME", ""},
                  {"XDG_DATA_HOME", "rel/data"},
                  {"XDG_CACHE_HOME", "rel/cache"},
                  {"HOME", "/h"}},
                 "/h/.config/com.karvessavpn.desktop",
                 "/h/.local/share/com.karvessavpn.desktop",
                 "/h/.cache/com.karvessavpn.desktop"},
        DirsCase{"XdgWithoutHome",
                 {{"XDG_CONFIG_HOME", "/c"}},
                 "/c/com.karvessavpn.desktop",
                 "error: unknown path",
                 "error: unknown path"},
        DirsCase{
            "Nothing", {}, "error: unknown path", "error: unknown path", "error: unknown path"},
        DirsCase{"EmptyHome",
                 {{"HOME", ""}},
                 "error: unknown path",
                 "error: unknown path",
                 "error: unknown path"},
        DirsCase{"RelativeHome",
                 {{"HOME", "home/ann"}, {"XDG_DATA_HOME", "data"}},
                 "error: unknown path",
                 "error: unknown path",
                 "error: unknown path"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SystemAppDirs, ReadsTheProcessEnvironment) {
  test_support::ScopedEnv config("XDG_CONFIG_HOME", "/run/test-config");
  test_support::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  test_support::ScopedEnv home("HOME", "/run/test-home");
  const auto dirs = make_system_app_dirs();
  EXPECT_EQ(text_of(dirs->roaming_app_data_dir()), "/run/test-config/com.karvessavpn.desktop");
  EXPECT_EQ(text_of(dirs->local_app_data_dir()),
            "/run/test-home/.local/share/com.karvessavpn.desktop");
}

}  // namespace
}  // namespace kv::platform
