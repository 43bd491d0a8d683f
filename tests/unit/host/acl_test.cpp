#include "host/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kv::host {
namespace {

const nlohmann::json kSidecar = {{"args", true}, {"name", "binaries/sing-box"}, {"sidecar", true}};

TEST(Grant, EachGrantAddsAnEntryAndScopesAreNumberedInOrder) {
  PermissionTables tables;
  const Permission tray = {"tray", {"new", "set_tooltip"}};
  grant(tables, tray, "main");
  grant(tables, tray, "main");
  const std::uint32_t first = add_scope(tables, CommandScope{{kSidecar}, {}});
  const std::uint32_t second = add_scope(tables, CommandScope{{}, {kSidecar}});
  grant(tables, {"shell", {"spawn"}}, "m*", second);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  const AclEntry plain{ExecutionContext::local, {"main"}, {}, std::nullopt};
  EXPECT_EQ(tables.allowed.size(), 3u);
  EXPECT_EQ(tables.allowed.at("plugin:tray|new"), (std::vector<AclEntry>{plain, plain}));
  EXPECT_EQ(tables.allowed.at("plugin:shell|spawn"),
            (std::vector<AclEntry>{{ExecutionContext::local, {"m*"}, {}, 2}}));
  EXPECT_TRUE(tables.denied.empty());

  // Two equal entries allow the call once; the scoped grant hands its own scope only.
  const auto tray_call = authorize(tables, "plugin:tray|new", "main", true);
  ASSERT_TRUE(tray_call);
  EXPECT_EQ(*tray_call, std::nullopt);
  const auto spawn_call = authorize(tables, "plugin:shell|spawn", "mine", true);
  ASSERT_TRUE(spawn_call);
  EXPECT_EQ(*spawn_call,
            (nlohmann::json{{"allow", nlohmann::json::array()}, {"deny", {kSidecar}}}));
}

TEST(ScopeAllowsProgram, DenyWinsAndOnlySidecarEntriesAdmit) {
  const nlohmann::json plain = {{"name", "binaries/sing-box"}, {"cmd", "sing-box"}};
  const nlohmann::json odd_sidecar = {{"name", "binaries/sing-box"}, {"sidecar", "yes"}};
  EXPECT_FALSE(
      scope_allows_program({{"allow", {kSidecar}}, {"deny", {kSidecar}}}, "binaries/sing-box"));
  EXPECT_FALSE(scope_allows_program({{"allow", {plain, odd_sidecar}}}, "binaries/sing-box"));
  EXPECT_TRUE(scope_allows_program({{"allow", {plain, kSidecar}}}, "binaries/sing-box"));
  EXPECT_FALSE(scope_allows_program(nullptr, "binaries/sing-box"));
  EXPECT_FALSE(scope_allows_program({{"allow", "binaries/sing-box"}}, "binaries/sing-box"));
}

TEST(LabelPattern, Wildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},   {"main", "Main", false},  {"main", "mai", false},
      {"main", "main2", false}, {"*", "", true},          {"*", "anything", true},
      {"m*", "main", true},     {"*n", "main", true},     {"m*n", "mn", true},
      {"m*n", "mainx", false},  {"ma?n", "main", true},   {"ma?n", "man", false},
      {"*a*b", "xaxab", true},  {"*a*b", "xaxba", false}, {"", "", true},
      {"", "main", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_pattern_matches(c.pattern, c.label), c.matches)
        << c.pattern << " vs " << c.label;
  }
}

}  // namespace
}  // namespace kv::host
