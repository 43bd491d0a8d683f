#include "util/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

Version v(const std::string& text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed.value_or(Version{});
}

// Every pair of the list compares by position: earlier is lower, and each equals itself.
void expect_ascending(const std::vector<std::string>& chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const auto got = compare(v(chain[i]), v(chain[j]));
      EXPECT_EQ(got, i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(VersionOrder, FollowsTheSemverPrecedenceExamples) {
  expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                    "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.9.0", "1.10.0",
                    "1.11.0", "2.0.0", "2.1.0", "2.1.1"});
}

TEST(VersionOrder, ComparesNumericIdentifiersByValueEvenBeyond64Bits) {
  expect_ascending({"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-a"});
}

TEST(VersionOrder, BreaksTiesOnBuildMetadataLast) {
  // Pre-release still outranks any build metadata; absent metadata ranks lowest.
  expect_ascending({"1.0.0-rc.1+zzz", "1.0.0", "1.0.0+2", "1.0.0+10", "1.0.0+build",
                    "1.0.0+build.1", "1.0.1+a"});
  // Leading zeros are allowed in build metadata and keep the order total.
  EXPECT_NE(v("1.0.0+001"), v("1.0.0+1"));
}

TEST(VersionParse, ReadsTheFullGrammar) {
  const auto parsed = v("1.2.3-rc.1-x.0+build.007");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.minor, 2u);
  EXPECT_EQ(parsed.patch, 3u);
  EXPECT_EQ(parsed.pre, (std::vector<std::string>{"rc", "1-x", "0"}));
  EXPECT_EQ(parsed.build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(parsed.to_string(), "1.2.3-rc.1-x.0+build.007");
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(VersionParse, RejectsInvalidVersions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid version: the text is empty"},
      {"1", "invalid version `1`: expected MAJOR.MINOR.PATCH"},
      {"1.2", "invalid version `1.2`: expected MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "invalid version `1.2.3.4`: expected MAJOR.MINOR.PATCH"},
      {"v1.2.3", "invalid version `v1.2.3`: the major version must be a number"},
      {" 1.2.3", "invalid version ` 1.2.3`: the major version must be a number"},
      {"1.2.3 ", "invalid version `1.2.3 `: the patch version must be a number"},
      {"1..3", "invalid version `1..3`: the minor version must be a number"},
      {"01.2.3", "invalid version `01.2.3`: the major version has a leading zero"},
      {"1.02.3", "invalid version `1.02.3`: the minor version has a leading zero"},
      {"1.2.03", "invalid version `1.2.03`: the patch version has a leading zero"},
      {"18446744073709551616.0.0",
       "invalid version `18446744073709551616.0.0`: the major version is too large"},
      {"1.2.3-01",
       "invalid version `1.2.3-01`: the pre-release identifier `01` has a leading zero"},
      {"1.2.3-", "invalid version `1.2.3-`: empty pre-release identifier"},
      {"1.2.3-a..b", "invalid version `1.2.3-a..b`: empty pre-release identifier"},
      {"1.2.3+", "invalid version `1.2.3+`: empty build metadata identifier"},
      {"1.2.3-a_b",
       "invalid version `1.2.3-a_b`: invalid character in pre-release identifier `a_b`"},
      {"1.2.3+a+b",
       "invalid version `1.2.3+a+b`: invalid character in build metadata identifier `a+b`"},
  };
  for (const auto& [text, error] : cases) {
    const auto parsed = Version::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace kv
