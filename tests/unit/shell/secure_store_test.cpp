// The page's protected key-value store: what it reads from its file and when it writes it again.
#include "shell/secure_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// A header, a key letter and the plain text: enough to tell the key a file was written under.
class KeyLetterProtection final : public platform::DataProtection {
 public:
  // A blob is this header, one key letter and the plain text; is_protected looks only at the
  // header.
  static constexpr std::string_view kHeader = "\x01PROT";
  char key = 'A';

  // With key 'A', the text {"auth":"tokens"} becomes the header, then 'A', then that text, which
  // the first test reads back byte for byte.
  Result<std::string> protect(std::string_view plain) override {
    return std::string(kHeader) + key + std::string(plain);
  }
  // Skips the header and the letter whatever key wrote them, so a blob under an old key still
  // opens.
  Result<std::string> unprotect(std::string_view blob) override {
    return std::string(blob.substr(kHeader.size() + 1));
  }
  bool is_protected(std::string_view bytes) const override { return bytes.starts_with(kHeader); }
  // A letter other than the current key marks the blob stale.
  bool is_stale(std::string_view blob) override { return blob.at(kHeader.size()) != key; }
};

class SecureStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  fs::path file_ = tmp_.path() / "roaming" / std::string(kSecureStoreFileName);
  std::shared_ptr<KeyLetterProtection> protection_ = std::make_shared<KeyLetterProtection>();
  std::unique_ptr<host::Component> store_ = make_secure_store_component(
      std::make_shared<platform::FixedAppDirs>(tmp_.path() / "roaming", tmp_.path() / "local"),
      protection_);

  // The value a call resolves or rejects with.
  ojson call(const std::string& command, ojson args) {
    // The responder writes answer by reference, so handle must answer before it returns; without
    // an answer the result stays null.
    ojson answer;
    auto responder = std::make_shared<host::Responder>(
        [&](bool, std::string json) { answer = ojson::parse(json); });
    host::ComponentCall component_call;
    component_call.command = command;
    component_call.invocation.args.value = std::move(args);
    component_call.responder = responder;
    EXPECT_TRUE(store_->handle(component_call));
    return answer;
  }
  void write(const std::string& bytes) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << bytes;
  }
};

TEST_F(SecureStoreTest, ARecordUnderAnOlderKeyIsWrittenAgainUnderTheCurrentOne) {
  EXPECT_EQ(call("set", {{"key", "auth"}, {"value", "tokens"}}), nullptr);
  EXPECT_EQ(kv::testing::read_file(file_), "\x01PROTA{\"auth\":\"tokens\"}");

  // Switching the key makes the stored blob stale: get still returns the value and writes the file
  // again under 'B'.
  protection_->key = 'B';
  EXPECT_EQ(call("get", {{"key", "auth"}}), "tokens");
  EXPECT_EQ(kv::testing::read_file(file_), "\x01PROTB{\"auth\":\"tokens\"}");
}

TEST_F(SecureStoreTest, AFileNestedTooDeeplyCountsAsEmpty) {
  // The value holds 100000 nested arrays; the store treats the whole file as empty rather than
  // failing, so get gives null.
  write("\x01PROTA{\"auth\":\"tokens\",\"x\":" + std::string(100000, '[') +
        std::string(100000, ']') + "}");
  EXPECT_EQ(call("get", {{"key", "auth"}}), nullptr);
}

}  // namespace
}  // namespace kv::shell
