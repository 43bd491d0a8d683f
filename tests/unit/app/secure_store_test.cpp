// The page's protected key-value store: what it reads from its file and when it writes it again.
#include "app/secure_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::app {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// A header, a key letter and the plain text: enough to tell the key a file was written under.
// It can also find its key out of reach, or wait to be let through (the key store is slow).
class KeyLetterProtection final : public platform::DataProtection {
 public:
  static constexpr std::string_view kHeader = "\x01PROT";
  char key = 'A';
  std::atomic<bool> unreachable = false;
  std::atomic<bool> foreign = false;

  Result<std::string> protect(std::string_view plain) override {
    if (unreachable) return fail(std::string(platform::kKeyStoreUnreachableText));
    return std::string(kHeader) + key + std::string(plain);
  }
  Result<std::string> unprotect(std::string_view blob) override {
    {
      std::unique_lock lock(mutex_);
      // The hang guard lets a store that waits on the calling thread end, and fail below.
      opened_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });
    }
    if (unreachable) return fail(std::string(platform::kKeyStoreUnreachableText));
    if (foreign) return fail("written for another user");
    return std::string(blob.substr(kHeader.size() + 1));
  }
  bool is_protected(std::string_view bytes) const override { return bytes.starts_with(kHeader); }
  bool is_stale(std::string_view blob) override { return blob.at(kHeader.size()) != key; }

  // From now on unprotect waits until let_through.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_through() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool held_ = false;
};

// The answer of one call: resolved or rejected, and its value.
struct Answer {
  bool ok = false;
  ojson value;
};

class SecureStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  fs::path file_ = tmp_.path() / "roaming" / std::string(kSecureStoreFileName);
  std::shared_ptr<KeyLetterProtection> protection_ = std::make_shared<KeyLetterProtection>();
  std::unique_ptr<host::Component> store_ = make_secure_store_component(
      std::make_shared<platform::FixedAppDirs>(tmp_.path() / "roaming", tmp_.path() / "local"),
      protection_);

  // Hands the call to the store; the answer comes later, from the store's thread.
  std::future<Answer> start(const std::string& command, ojson args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    auto responder = std::make_shared<host::Responder>([promise](bool ok, std::string json) {
      promise->set_value({ok, ojson::parse(json)});
    });
    host::ComponentCall component_call;
    component_call.command = command;
    component_call.invocation.args.value = std::move(args);
    component_call.responder = responder;
    EXPECT_TRUE(store_->handle(component_call));
    return answer;
  }
  // The value a call resolves or rejects with.
  ojson call(const std::string& command, ojson args) {
    auto answer = start(command, std::move(args));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " got no answer";
      return nullptr;
    }
    return answer.get().value;
  }
  void write(const std::string& bytes) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << bytes;
  }
};

TEST_F(SecureStoreTest, ARecordUnderAnOlderKeyIsWrittenAgainUnderTheCurrentOne) {
  EXPECT_EQ(call("set", {{"key", "auth"}, {"value", "tokens"}}), nullptr);
  EXPECT_EQ(kv::testing::read_file(file_), "\x01PROTA{\"auth\":\"tokens\"}");

  protection_->key = 'B';
  EXPECT_EQ(call("get", {{"key", "auth"}}), "tokens");
  EXPECT_EQ(kv::testing::read_file(file_), "\x01PROTB{\"auth\":\"tokens\"}");
}

TEST_F(SecureStoreTest, AFileNestedTooDeeplyCountsAsEmpty) {
  write("\x01PROTA{\"auth\":\"tokens\",\"x\":" + std::string(100000, '[') +
        std::string(100000, ']') + "}");
  EXPECT_EQ(call("get", {{"key", "auth"}}), nullptr);
}

// A missing, foreign or damaged record reads as null; a record whose key is out of reach is an
// error the page can tell, and nothing is written over it.
TEST_F(SecureStoreTest, AnUnreachableKeyStoreIsAnErrorAndLeavesTheFileAlone) {
  EXPECT_EQ(call("get", {{"key", "auth"}}), nullptr);  // no file
  ASSERT_EQ(call("set", {{"key", "auth"}, {"value", "tokens"}}), nullptr);
  const std::string stored = kv::testing::read_file(file_);

  protection_->unreachable = true;
  const ojson unreachable = {{"code", "KEY_STORE_UNREACHABLE"},
                             {"message", platform::kKeyStoreUnreachableText}};
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, ojson>>{{"get", {{"key", "auth"}}},
                                                  {"set", {{"key", "auth"}, {"value", "new"}}},
                                                  {"remove", {{"key", "auth"}}}}) {
    auto answer = start(command, args);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
    const Answer got = answer.get();
    EXPECT_FALSE(got.ok) << command;
    EXPECT_EQ(got.value, unreachable) << command;
  }
  EXPECT_EQ(kv::testing::read_file(file_), stored);

  // A record of another user counts as none and is replaced by the next write.
  protection_->unreachable = false;
  protection_->foreign = true;
  EXPECT_EQ(call("get", {{"key", "auth"}}), nullptr);
  ASSERT_EQ(call("set", {{"key", "other"}, {"value", "x"}}), nullptr);
  EXPECT_EQ(kv::testing::read_file(file_), "\x01PROTA{\"other\":\"x\"}");
}

// The main thread hands the call over and goes on: a slow key store holds up only the store's
// own thread, and the calls are carried out in the order they came.
TEST_F(SecureStoreTest, CallsAreAnsweredFromTheStoresThreadInOrder) {
  write("\x01PROTA{\"auth\":\"old\"}");
  protection_->hold();
  auto first = start("get", {{"key", "auth"}});
  auto second = start("set", {{"key", "auth"}, {"value", "new"}});
  auto third = start("get", {{"key", "auth"}});
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  protection_->let_through();
  EXPECT_EQ(first.get().value, "old");
  EXPECT_TRUE(second.get().ok);
  EXPECT_EQ(third.get().value, "new");
}

}  // namespace
}  // namespace kv::app
