#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform_test_support.h"
#include "support/silent_secret_service.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::file_mode;
using test_support::TempDir;

constexpr std::string_view kUnreadable =
    "protected data cannot be read: it was written for another user or has been damaged";
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kNonceSize = 24;
constexpr std::size_t kTagSize = 16;

// Every test runs without a session bus, so the key lives in the key file under the temp folder.
class DataProtectionTest : public ::testing::Test {
 protected:
  test_support::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  TempDir temp_;
  fs::path local_ = temp_.path() / "local" / "com.karvessavpn.desktop";
  FixedAppDirs dirs_{temp_.path() / "roaming", local_};

  fs::path key_file() const { return local_ / "profile.key"; }
};

TEST_F(DataProtectionTest, RoundTripsThroughAPrivateKeyFile) {
  const auto protection = make_user_data_protection(dirs_);
  const std::vector<std::string> plains = {"", "{\"uuid\":\"abc\"}", std::string("\0\x01\xff", 3),
                                           std::string(100000, 'x')};
  for (const std::string& plain : plains) {
    const auto blob = protection->protect(plain);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(blob->size(), kHeaderSize + kNonceSize + plain.size() + kTagSize);
    EXPECT_TRUE(protection->is_protected(*blob));
    if (!plain.empty()) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    EXPECT_EQ(protection->unprotect(*blob), plain);
  }
  // A fresh nonce every time.
  EXPECT_NE(protection->protect("same"), protection->protect("same"));

  EXPECT_EQ(read_file_bytes(key_file()).value_or("").size(), 32u);
  EXPECT_EQ(file_mode(key_file()), 0600u);
  EXPECT_EQ(file_mode(local_), 0700u);
  EXPECT_FALSE(fs::exists(temp_.path() / "roaming"));
}

TEST_F(DataProtectionTest, TheKeyOutlivesTheObjectAndIsKeptByIt) {
  const std::string blob = make_user_data_protection(dirs_)->protect("profile").value();
  const auto later = make_user_data_protection(dirs_);
  EXPECT_EQ(later->unprotect(blob), "profile");

  // Once loaded, the key does not change under the object even if the file goes away.
  fs::remove(key_file());
  EXPECT_EQ(later->unprotect(blob), "profile");
}

TEST_F(DataProtectionTest, AnUnreachableSecretServiceFallsBackToTheKeyFile) {
  test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                              "unix:path=" + (temp_.path() / "no-bus").string());
  const auto protection = make_user_data_protection(dirs_);
  const auto blob = protection->protect("{}");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(protection->unprotect(*blob), "{}");
  EXPECT_EQ(file_mode(key_file()), 0600u);
}

// A keyring that a test lets come and go between starts, or fall silent.
class FakeKeyring final : public Keyring {
 public:
  bool reachable = true;
  bool answers_lookup = true;
  bool answers_store = true;
  std::optional<std::string> key;
  int stores = 0;

  Lookup lookup() override {
    if (!answers_lookup) return {State::unanswered, {}};
    if (!reachable) return {};
    if (!key) return {State::absent, {}};
    return {State::found, *key};
  }
  State store(std::string_view bytes) override {
    if (!answers_store) return State::unanswered;
    if (!reachable) return State::unavailable;
    ++stores;
    key = std::string(bytes);
    return State::found;
  }
};

class ComingAndGoingKeyringTest : public DataProtectionTest {
 protected:
  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
  // One start of the program: a new object that loads its keys again.
  std::unique_ptr<DataProtection> start() { return make_user_data_protection(dirs_, keyring_); }
};

TEST_F(ComingAndGoingKeyringTest, AKeyInTheKeyringIsNeverReplacedByAKeyFileWhileItIsAway) {
  const std::string blob = start()->protect("profile").value();
  EXPECT_EQ(keyring_->stores, 1);
  EXPECT_FALSE(fs::exists(key_file()));

  keyring_->reachable = false;
  const auto away = start();
  const auto refused = away->protect("other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the profile key is kept in the desktop's Secret Service, which cannot be reached now");
  EXPECT_FALSE(away->unprotect(blob));
  EXPECT_FALSE(fs::exists(key_file()));

  keyring_->reachable = true;
  EXPECT_EQ(start()->unprotect(blob), "profile");
  EXPECT_EQ(keyring_->stores, 1);
}

TEST_F(ComingAndGoingKeyringTest, AKeyFileMadeWhileTheKeyringWasAwayStaysTheOneKey) {
  keyring_->reachable = false;
  const std::string blob = start()->protect("profile").value();
  ASSERT_TRUE(fs::exists(key_file()));

  keyring_->reachable = true;
  const auto back = start();
  EXPECT_EQ(back->unprotect(blob), "profile");
  EXPECT_FALSE(back->is_stale(blob));
  EXPECT_EQ(start()->unprotect(back->protect("again").value()), "again");
  EXPECT_EQ(keyring_->stores, 0);
}

TEST_F(ComingAndGoingKeyringTest, WithTwoKeysBothOpenAndTheKeyringsKeyWrites) {
  // An older version made a key file while the keyring, which already held a key, was away.
  keyring_->reachable = false;
  const std::string file_blob = start()->protect("written without the keyring").value();
  keyring_->reachable = true;
  keyring_->key = std::string(32, 'K');

  const auto both = start();
  EXPECT_EQ(both->unprotect(file_blob), "written without the keyring");
  EXPECT_TRUE(both->is_stale(file_blob));
  const std::string fresh = both->protect("fresh").value();
  EXPECT_FALSE(both->is_stale(fresh));

  // With the keyring away again, the key file still opens its own blobs but writes nothing.
  const std::string away_text =
      "the profile key is kept in the desktop's Secret Service, which cannot be reached now";
  keyring_->reachable = false;
  const auto away = start();
  EXPECT_EQ(away->unprotect(file_blob), "written without the keyring");
  for (const auto& refused : {away->protect("x"), away->unprotect(fresh)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), away_text);
  }
  keyring_->reachable = true;

  // The fresh blob needs the keyring's key alone.
  fs::remove(key_file());
  const auto keyring_only = start();
  EXPECT_EQ(keyring_only->unprotect(fresh), "fresh");
  EXPECT_FALSE(keyring_only->unprotect(file_blob));
}

// A keyring that does not answer may hold a key already: nothing gets a key of its own, and the
// error tells "cannot be reached" apart from a damaged blob.
TEST_F(ComingAndGoingKeyringTest, ASilentKeyringMakesNoKeyAnywhere) {
  struct Case {
    const char* what;
    bool answers_lookup;
    bool answers_store;
  };
  for (const Case& c : {Case{"lookup unanswered", false, true},
                        Case{"lookup absent, store unanswered", true, false}}) {
    SCOPED_TRACE(c.what);
    keyring_->answers_lookup = c.answers_lookup;
    keyring_->answers_store = c.answers_store;
    const auto silent = start();
    for (const auto& refused :
         {silent->protect("x"),
          silent->unprotect(std::string("\0KVPROT1", 8) + std::string(64, 'x'))}) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), kKeyStoreUnreachableText);
    }
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_FALSE(fs::exists(local_ / "profile.key.keyring"));
    EXPECT_EQ(keyring_->stores, 0);

    // The same object asks again once the keyring answers: the key goes into the keyring.
    keyring_->answers_lookup = keyring_->answers_store = true;
    const std::string blob = silent->protect("later").value();
    EXPECT_EQ(start()->unprotect(blob), "later");
    EXPECT_EQ(keyring_->stores, 1);
    EXPECT_FALSE(fs::exists(key_file()));
    keyring_->key.reset();
    keyring_->stores = 0;
    fs::remove(local_ / "profile.key.keyring");
  }

  // A key file from a run without any keyring is the one key: it stays in use.
  keyring_->reachable = false;
  const std::string file_blob = start()->protect("file").value();
  keyring_->reachable = true;
  keyring_->answers_lookup = false;
  const auto silent = start();
  EXPECT_EQ(silent->unprotect(file_blob), "file");
  EXPECT_TRUE(silent->protect("again"));
}

TEST_F(DataProtectionTest, IsProtectedLooksAtTheHeaderOnly) {
  const auto protection = make_user_data_protection(dirs_);
  const std::string blob = protection->protect("{}").value();
  EXPECT_TRUE(protection->is_protected(blob));
  EXPECT_TRUE(protection->is_protected(blob.substr(0, kHeaderSize)));
  for (const char* plain : {"{}", " [1]", "", "null", "\"s\"", "-1", "true", "\n{}"}) {
    EXPECT_FALSE(protection->is_protected(plain)) << plain;
  }
  EXPECT_FALSE(protection->is_protected(blob.substr(0, kHeaderSize - 1)));
  EXPECT_FALSE(protection->is_protected(blob.substr(1)));
}

TEST_F(DataProtectionTest, DamagedBlobsAreRefused) {
  const auto protection = make_user_data_protection(dirs_);
  const std::string blob = protection->protect("{\"name\":\"work\"}").value();
  const auto flipped = [&](std::size_t at) {
    std::string copy = blob;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return copy;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"header", flipped(3),
       "protected data cannot be read: it does not start with the expected header"},
      {"nonce", flipped(kHeaderSize + 5), std::string(kUnreadable)},
      {"ciphertext", flipped(kHeaderSize + kNonceSize), std::string(kUnreadable)},
      {"tag", flipped(blob.size() - 1), std::string(kUnreadable)},
      {"one byte short", blob.substr(0, blob.size() - 1), std::string(kUnreadable)},
      {"shorter than a tag", blob.substr(0, kHeaderSize + kNonceSize + kTagSize - 1),
       "protected data cannot be read: it is cut short"},
      {"header only", blob.substr(0, kHeaderSize),
       "protected data cannot be read: it is cut short"},
  };
  for (const Case& c : cases) {
    const auto plain = protection->unprotect(c.bytes);
    ASSERT_FALSE(plain) << c.what;
    EXPECT_EQ(plain.error(), c.error) << c.what;
  }
}

TEST_F(DataProtectionTest, ABlobOfAnotherKeyIsRefused) {
  TempDir other_temp;
  const FixedAppDirs other_dirs(other_temp.path() / "roaming", other_temp.path() / "local");
  const std::string blob = make_user_data_protection(other_dirs)->protect("{}").value();

  const auto plain = make_user_data_protection(dirs_)->unprotect(blob);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), kUnreadable);
}

TEST_F(DataProtectionTest, WithoutALocalFolderTheErrorSaysSo) {
  const FixedAppDirs no_local(temp_.path() / "roaming", fail("unknown path"));
  const auto blob = make_user_data_protection(no_local)->protect("{}");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().find("unknown path"), std::string::npos) << blob.error();
}

struct UnsafeKeyFile {
  const char* name;
  std::function<void(const fs::path& key_file)> make;
  friend void PrintTo(const UnsafeKeyFile& c, std::ostream* os) { *os << c.name; }
};

class UnsafeKeyFileTest : public DataProtectionTest,
                          public ::testing::WithParamInterface<UnsafeKeyFile> {};

TEST_P(UnsafeKeyFileTest, IsRefusedAndLeftAlone) {
  fs::create_directories(local_);
  GetParam().make(key_file());
  if (IsSkipped() || HasFatalFailure()) return;
  std::error_code ec;
  const auto before = fs::symlink_status(key_file(), ec);
  const auto content_before = read_file_bytes(key_file());

  const auto protection = make_user_data_protection(dirs_);
  const auto blob = protection->protect("{}");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().find(key_file().string()), std::string::npos) << blob.error();
  EXPECT_FALSE(protection->unprotect(std::string("\0KVPROT1", 8) + std::string(64, 'x')));

  EXPECT_EQ(fs::symlink_status(key_file(), ec).type(), before.type());
  EXPECT_EQ(read_file_bytes(key_file()), content_before);
}

void key_with(const fs::path& file, std::size_t size, fs::perms perms) {
  std::ofstream(file, std::ios::binary) << std::string(size, 'k');
  fs::permissions(file, perms);
}

constexpr fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeKeyFileTest,
    ::testing::Values(
        UnsafeKeyFile{"Mode0644",
                      [](const fs::path& f) {
                        key_with(f, 32, kOwnerRw | fs::perms::group_read | fs::perms::others_read);
                      }},
        UnsafeKeyFile{
            "Mode0602",
            [](const fs::path& f) { key_with(f, 32, kOwnerRw | fs::perms::others_write); }},
        UnsafeKeyFile{"TooShort", [](const fs::path& f) { key_with(f, 31, kOwnerRw); }},
        UnsafeKeyFile{"TooLong", [](const fs::path& f) { key_with(f, 33, kOwnerRw); }},
        UnsafeKeyFile{"Folder", [](const fs::path& f) { fs::create_directory(f); }},
        UnsafeKeyFile{"Symlink",
                      [](const fs::path& f) {
                        key_with(f.parent_path() / "elsewhere.key", 32, kOwnerRw);
                        fs::create_symlink("elsewhere.key", f);
                      }},
        UnsafeKeyFile{"OwnedByAnotherUser",
                      [](const fs::path& f) {
                        key_with(f, 32, kOwnerRw);
                        // Only root can give a file away; otherwise the check cannot be shown.
                        if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the owner";
                        ASSERT_EQ(::chown(f.c_str(), test_support::kNobody, test_support::kNobody),
                                  0);
                      }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The Secret Service itself, through libsecret, on a bus of the test's own where it takes every
// call and never answers. Every check is in one test: the process keeps one session bus.
TEST_F(DataProtectionTest, ASecretServiceThatNeverAnswersCountsAsUnreachable) {
  testing::SilentSecretService service;
  if (!service.ready()) GTEST_SKIP() << "no private session bus: " << service.problem();
  test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address());
  const std::string first_call = "org.freedesktop.DBus.Properties.GetAll";

  // The call ends at the limit, before libsecret's own wait of 25 s for its first call (only
  // then would its second call arrive), and nothing is written under a key of its own. The limit
  // leaves time for the call to reach the service, so that the count below is settled.
  const auto keyring =
      make_secret_service_keyring({std::chrono::seconds(3), std::chrono::hours(1)});
  const auto protection = make_user_data_protection(dirs_, keyring);
  const auto refused = protection->protect("{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kKeyStoreUnreachableText);
  ASSERT_TRUE(service.wait_for_calls(1));
  EXPECT_EQ(service.calls(), std::vector<std::string>{first_call});
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(fs::exists(local_ / "profile.key.keyring"));

  // Within the pause after a silent call nothing waits again, and nothing reaches the service.
  EXPECT_EQ(keyring->lookup().state, Keyring::State::unanswered);
  EXPECT_EQ(keyring->store(std::string(32, 'k')), Keyring::State::unanswered);
  EXPECT_EQ(service.calls().size(), 1u);

  // A call that would wait for an hour gives up as soon as the program stops waiting.
  const auto patient = make_secret_service_keyring({std::chrono::hours(1), std::chrono::hours(1)});
  auto lookup = std::async(std::launch::async, [&] { return patient->lookup().state; });
  ASSERT_TRUE(service.wait_for_calls(2));
  patient->stop_waiting();
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(lookup.get(), Keyring::State::unanswered);
  EXPECT_EQ(service.calls(), (std::vector<std::string>{first_call, first_call}));
  EXPECT_EQ(patient->lookup().state, Keyring::State::unanswered);  // and does not ask again
  EXPECT_EQ(service.calls().size(), 2u);
}

}  // namespace
}  // namespace kv::platform
