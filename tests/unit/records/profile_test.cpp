/*
 * Tests the VPN profile record, a connection URI that may be absent plus a label. read_profile
 * parses text, profile_compact_form and profile_file_form write it, and update_profile changes a
 * VpnProfileState in memory. The ProfileFile cases go through load_profile, vpn_save_profile and
 * save_profile, with FakeProtection as the platform::DataProtection, so stored bytes can be told
 * apart as protected or plain and as current or stale. Loading never writes defaults over a file
 * it cannot read. A failed save changes neither the file nor memory.
 */
#include "records/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::records {
namespace {

namespace fs = std::filesystem;

// Reverses the bytes behind a fixed header and a key letter; enough to tell protected from plain
// content, and a blob of an older key from one of the current key.
class FakeProtection : public platform::DataProtection {
 public:
  // Every blob from protect starts with these bytes, and is_protected checks only this prefix. The
  // byte right after it is the key letter.
  static constexpr std::string_view kHeader = "\x01PROT";
  // Makes unprotect fail as for a blob written by another user, while protect still works.
  bool refuse = false;
  // Makes protect and unprotect both fail with kKeyStoreUnreachableText.
  bool unreachable = false;
  // Written after the header by protect; changing it makes earlier blobs stale.
  char key = 'A';

  Result<std::string> protect(std::string_view plain) override {
    if (unreachable) return fail(std::string(platform::kKeyStoreUnreachableText));
    // Example: key 'A' and plain "ab" give the header, then "A", then "ba".
    return std::string(kHeader) + key + std::string(plain.rbegin(), plain.rend());
  }
  Result<std::string> unprotect(std::string_view blob) override {
    if (unreachable) return fail(std::string(platform::kKeyStoreUnreachableText));
    if (refuse) return fail("written for another user");
    // Drops the header and the key letter, then reverses the rest back: the header, "A", "ba"
    // gives "ab".
    std::string_view body = blob.substr(kHeader.size() + 1);
    return std::string(body.rbegin(), body.rend());
  }
  bool is_protected(std::string_view bytes) const override { return bytes.starts_with(kHeader); }
  // A blob written under 'A' counts as stale once key is 'B'.
  bool is_stale(std::string_view blob) override { return blob.at(kHeader.size()) != key; }
};

using kv::testing::read_file;

// The label defaults to the one the default VpnProfile is written with in the compact form.
VpnProfile profile(std::optional<std::string> uri, std::string label = "Karvessa VPN") {
  return VpnProfile{std::move(uri), std::move(label)};
}

// The object form takes either key, or none, and a null URI equals an absent one. Unknown keys are
// ignored even when they hold duplicate keys inside. The array form holds the URI and an optional
// label.
TEST(ProfileReading, AcceptedInputs) {
  const std::vector<std::pair<std::string, VpnProfile>> cases = {
      {"{}", profile(std::nullopt)},
      {R"({"connection_uri":"vless://u@h"})", profile("vless://u@h")},
      {R"({"connection_uri":"","profile_label":""})", profile("", "")},
      {R"({"connection_uri":null,"profile_label":"Нидерланды","x":{"a":1,"a":2}})",
       profile(std::nullopt, "Нидерланды")},
      {R"(["vless://u@h"])", profile("vless://u@h")},
      {R"( [null, "L"] )", profile(std::nullopt, "L")},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_profile(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
}

// Rejected: empty text, non-object roots, arrays of zero or three entries or with wrong types, a
// null label, a non-string URI, a known key given twice, trailing text, a byte-order mark and
// invalid UTF-8.
TEST(ProfileReading, RejectedInputs) {
  for (const char* text :
       {"", "null", "\"x\"", "[]", R"(["a","b","c"])", R"([1])", R"(["a",null])",
        R"({"connection_uri":"vless://u@h","profile_label":null})", R"({"connection_uri":1})",
        R"({"connection_uri":"a","connection_uri":"b"})",
        R"({"profile_label":"a","profile_label":"a"})", "{} ,", "\xEF\xBB\xBF{}",
        "{\"profile_label\":\"\xFF\"}"}) {
    EXPECT_FALSE(read_profile(text).has_value()) << text;
  }
}

TEST(ProfileWriting, FileAndCompactForms) {
  // The default record writes its absent URI as null.
  EXPECT_EQ(profile_compact_form({}), R"({"connection_uri":null,"profile_label":"Karvessa VPN"})");
  // The file form indents by two spaces and escapes the quotes inside the label.
  EXPECT_EQ(profile_file_form(profile("vless://u@h?a=1#x", "Сервер \"1\"")),
            "{\n  \"connection_uri\": \"vless://u@h?a=1#x\",\n"
            "  \"profile_label\": \"Сервер \\\"1\\\"\"\n}");
}

TEST(ProfileState, UpdateRules) {
  VpnProfileState state(profile("old", "Old"));
  // An absent URI and an empty label both leave the stored fields as they were.
  update_profile(state, std::nullopt, std::string());
  EXPECT_EQ(current_profile(state), profile("old", "Old"));
  // An empty URI that is present, and a label of one space, do replace the fields.
  update_profile(state, std::string(), std::string(" "));
  EXPECT_EQ(current_profile(state), profile("", " "));

  // A throw inside record().with poisons the state.
  EXPECT_THROW(state.record().with([](VpnProfile&) -> void { throw std::runtime_error("x"); }),
               std::runtime_error);
  update_profile(state, std::string("new"), std::string("New"));
  // Once poisoned, the update is not applied and the state reads as the default record.
  EXPECT_EQ(current_profile(state), VpnProfile{});
}

class ProfileFile : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path roaming = tmp.path() / "roaming";
  platform::FixedAppDirs dirs{roaming, tmp.path() / "local"};
  fs::path file = roaming / "vpn-profile.json";
  FakeProtection protection;

  // Puts raw bytes in the profile file without protection, so load_profile can be given plain or
  // broken content.
  void write(const std::string& bytes) {
    fs::create_directories(roaming);
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

TEST_F(ProfileFile, SavedProtectedAndReadBack) {
  // With no file, loading gives defaults and does not create the file.
  auto state = load_profile(dirs, protection);
  EXPECT_EQ(current_profile(*state), VpnProfile{});
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(vpn_save_profile(dirs, protection, "vless://secret@h", "NL", *state));
  const std::string stored = read_file(file);
  EXPECT_TRUE(protection.is_protected(stored));
  // Only the reversed blob is stored, so the URI's text does not appear in the file.
  EXPECT_EQ(stored.find("secret"), std::string::npos);
#ifndef _WIN32
  // POSIX modes only: on Windows std::filesystem shows the read-only attribute, not the access
  // list, and the file inherits the private one of the user's application-data folder.
  EXPECT_EQ((fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all)),
            fs::perms::none);
#endif
  EXPECT_EQ(current_profile(*load_profile(dirs, protection)), profile("vless://secret@h", "NL"));
}

TEST_F(ProfileFile, AProfileOpenedUnderAnOlderKeyIsWrittenAgainUnderTheCurrentOne) {
  ASSERT_TRUE(
      vpn_save_profile(dirs, protection, "vless://u@h", "NL", *load_profile(dirs, protection)));
  const std::string old_blob = read_file(file);

  protection.key = 'B';
  // Loading a stale blob both returns the record and rewrites the file under the current key.
  EXPECT_EQ(current_profile(*load_profile(dirs, protection)), profile("vless://u@h", "NL"));
  const std::string new_blob = read_file(file);
  EXPECT_NE(new_blob, old_blob);
  EXPECT_FALSE(protection.is_stale(new_blob));
  EXPECT_EQ(current_profile(*load_profile(dirs, protection)), profile("vless://u@h", "NL"));
}

TEST_F(ProfileFile, PlainFileIsReadAndRewrittenProtectedOnSave) {
  // Plain JSON is accepted on load; the next save replaces it with a protected blob.
  write(R"({"connection_uri":"vless://u@h"})");
  auto state = load_profile(dirs, protection);
  EXPECT_EQ(current_profile(*state), profile("vless://u@h"));
  ASSERT_TRUE(save_profile(*state, dirs, protection));
  EXPECT_TRUE(protection.is_protected(read_file(file)));
}

TEST_F(ProfileFile, UnreadableFileGivesDefaultsAndStaysUntilTheNextSave) {
  ASSERT_TRUE(
      vpn_save_profile(dirs, protection, "vless://u@h", "", *load_profile(dirs, protection)));
  const std::string stored = read_file(file);
  // A blob that cannot be opened reads as defaults, and its bytes stay on disk.
  protection.refuse = true;
  EXPECT_EQ(current_profile(*load_profile(dirs, protection)), VpnProfile{});
  EXPECT_EQ(read_file(file), stored);

  // JSON that read_profile rejects is treated the same way: defaults in memory, the file
  // unchanged.
  for (std::string bad : {R"({"connection_uri":"vless://u@h","profile_label":null})", "[]",
                          "{\"connection_uri\":\"\xFF\"}"}) {
    write(bad);
    EXPECT_EQ(current_profile(*load_profile(dirs, protection)), VpnProfile{}) << bad;
    EXPECT_EQ(read_file(file), bad);
  }
}

TEST_F(ProfileFile, SaveFailuresReachTheCaller) {
  VpnProfileState state(profile("vless://u@h"));
  // With no roaming folder known, the folder lookup's error text is returned as it stands.
  platform::FixedAppDirs nowhere{fail("unknown path"), fail("unknown path")};
  EXPECT_EQ(save_profile(state, nowhere, protection).error(), "unknown path");

  // Memory takes a change only once the file holds it: a failed save changes neither.
  fs::create_directories(file / "x");
  auto failed = vpn_save_profile(dirs, protection, "vless://v@h", "NL", state);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  EXPECT_EQ(current_profile(state), profile("vless://u@h"));
  fs::remove_all(file);
  // When the key store is out of reach the save fails before anything is written: the file is
  // still absent.
  protection.unreachable = true;
  EXPECT_EQ(vpn_save_profile(dirs, protection, "vless://v@h", "NL", state).error(),
            platform::kKeyStoreUnreachableText);
  EXPECT_EQ(current_profile(state), profile("vless://u@h"));
  EXPECT_FALSE(fs::exists(file));
  protection.unreachable = false;

  EXPECT_THROW(state.record().with([](VpnProfile&) -> void { throw std::runtime_error("x"); }),
               std::runtime_error);
  // A poisoned state refuses to be saved and reports this fixed text.
  EXPECT_EQ(save_profile(state, dirs, protection).error(),
            "poisoned lock: another task failed inside");
}

// A stored profile that cannot be opened while its key is out of reach is not the default
// record: nothing is written over it, and once the key is back a change goes onto it.
TEST_F(ProfileFile, AStoredProfileWhoseKeyIsOutOfReachIsNeverOverwritten) {
  ASSERT_TRUE(
      vpn_save_profile(dirs, protection, "vless://u@h", "NL", *load_profile(dirs, protection)));
  const std::string stored = read_file(file);

  protection.unreachable = true;
  auto state = load_profile(dirs, protection);
  EXPECT_EQ(current_profile(*state), VpnProfile{});
  // The state shows defaults, but it remembers that a stored file exists that it could not read.
  EXPECT_TRUE(state->stored_unread());
  // Both a label-only change and a URI change are refused, so the unread file is kept as it is.
  for (const auto& [uri, label] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "DE"}, {"vless://v@h", "Karvessa VPN"}}) {
    EXPECT_EQ(vpn_save_profile(dirs, protection, uri, label, *state).error(),
              platform::kKeyStoreUnreachableText);
  }
  EXPECT_EQ(read_file(file), stored);
  EXPECT_EQ(current_profile(*state), VpnProfile{});

  // The key is back: the label goes onto the stored record, whose URI stays.
  protection.unreachable = false;
  // An absent URI takes the stored record's URI, not the default one, because the unread file is
  // read first.
  ASSERT_TRUE(vpn_save_profile(dirs, protection, std::nullopt, "DE", *state));
  EXPECT_EQ(current_profile(*state), profile("vless://u@h", "DE"));
  EXPECT_FALSE(state->stored_unread());
  EXPECT_EQ(current_profile(*load_profile(dirs, protection)), profile("vless://u@h", "DE"));
}

}  // namespace
}  // namespace kv::records
