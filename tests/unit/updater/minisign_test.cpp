/*
 * Tests verification of minisign key and signature files made by the real minisign tool, along
 * with the strict base64 codec that carries them. The suite fixture makes two key pairs and two
 * signatures of kData once, in a shared temporary folder. Each test decodes a file, splits it with
 * lines_of, edits a line or some raw bytes, rejoins it with joined, re-encodes it and calls
 * verify_minisign. Keys and signatures reach verify_minisign as base64 of the whole file text, so
 * the tests decode twice: once for the file, and once for the base64 line inside it.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "unit/updater/updater_test_support.h"

namespace kv::updater {
namespace {

using testing::error_of;
using testing::generate_minisign_keys;
using testing::minisign_sign;
using testing::MinisignKeys;

// Two key pairs and signatures of one payload, made once with the minisign tool.
class Minisign : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. An ASSERT that fails here returns early and leaves
  // the pointers below null, and SetUp then turns that into a skip for each test.
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::minisign_available()) << "minisign not found: run scripts/install-deps";
    dir_ = std::make_unique<kv::testing::TempDir>();
    auto a = generate_minisign_keys(dir_->path(), "a");
    auto b = generate_minisign_keys(dir_->path(), "b");
    ASSERT_TRUE(a && b);
    key_a_ = new MinisignKeys(*a);
    key_b_ = new MinisignKeys(*b);
    // Only the prehashed signature is given an explicit trusted comment; the legacy one is made
    // with the legacy flag set and no comment argument.
    auto pre = minisign_sign(*a, dir_->path(), kData, false, "timestamp:1 file:update.zip");
    auto legacy = minisign_sign(*a, dir_->path(), kData, true);
    ASSERT_TRUE(pre && legacy);
    prehashed_ = new std::string(*pre);
    legacy_ = new std::string(*legacy);
  }
  // Frees what SetUpTestSuite allocated. Deleting a null pointer does nothing, so this also works
  // when setup stopped early.
  static void TearDownTestSuite() {
    delete key_a_;
    delete key_b_;
    delete prehashed_;
    delete legacy_;
    dir_.reset();
  }
  void SetUp() override {
    // Both signature pointers are assigned after the same assertion, so checking one of them tells
    // whether setup finished.
    if (!prehashed_) GTEST_SKIP() << "the minisign tool failed";
  }

  // value_or("") turns a failed decode into an empty string, so a broken fixture fails an
  // expectation instead of throwing from value().
  static std::string decoded(const std::string& b64) { return decode_base64(b64).value_or(""); }

  // The last byte, '\x03', is flipped by the tamper test, and the first byte is dropped there.
  static constexpr std::string_view kData = "installer bytes \x01\x02\x03";
  static inline std::unique_ptr<kv::testing::TempDir> dir_;
  // These pointers own heap copies that are shared by every test of the suite and freed in
  // TearDownTestSuite.
  static inline MinisignKeys* key_a_ = nullptr;
  static inline MinisignKeys* key_b_ = nullptr;
  static inline std::string* prehashed_ = nullptr;
  static inline std::string* legacy_ = nullptr;
};

// Splits on '\n' only, so a CR stays at the end of its line. A piece after the last '\n' is kept
// only if it is non-empty. For example, "a\nb\n" and "a\nb" both give {"a","b"}, while "a\n\nb"
// gives {"a","","b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // start = lf + 1 moves past the '\n' just found, so each search begins on the next line.
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Appends the ending after every line, the last one included, so joined({"a","b"}, "\n") is
// "a\nb\n". Tests remove that final ending when they need a file without one.
std::string joined(const std::vector<std::string>& lines, const std::string& ending) {
  std::string out;
  for (const auto& l : lines) out += l + ending;
  return out;
}

// In a signature file, index 1 is the base64 signature line. Decoded, it is 74 bytes: a 2-byte
// algorithm tag, the 8-byte key id that RefusesAnotherKey replaces, and 64 signature bytes.
TEST_F(Minisign, VerifiesPrehashedAndLegacySignaturesFromTheTool) {
  // The tool's default is the prehashed form; -l gives the legacy one.
  EXPECT_EQ(decoded(lines_of(decoded(*prehashed_))[1]).size(), 74u);
  // The two tag bytes tell the forms apart: "ED" for prehashed and "Ed" for legacy.
  EXPECT_TRUE(decode_base64(lines_of(decoded(*prehashed_))[1])->starts_with("ED"));
  EXPECT_TRUE(decode_base64(lines_of(decoded(*legacy_))[1])->starts_with("Ed"));

  for (const std::string* sig : {prehashed_, legacy_}) {
    const auto ok = verify_minisign(kData, key_a_->public_key_b64, *sig);
    // gtest evaluates the streamed message only when the check fails, so ok.error() is read only
    // on a failed result.
    EXPECT_TRUE(ok) << ok.error();
  }
}

TEST_F(Minisign, ToleratesCrlfAndAMissingFinalLineEnding) {
  const auto sig_lines = lines_of(decoded(*prehashed_));
  const auto key_lines = lines_of(decoded(key_a_->public_key_b64));
  // Puts a CRLF after every line, including the last.
  std::string crlf_sig = joined(sig_lines, "\r\n");
  std::string bare_sig = joined(sig_lines, "\n");
  // Removes the final '\n', so the signature's last line has no ending.
  bare_sig.pop_back();
  std::string bare_key = joined(key_lines, "\r\n");
  // Cutting two characters removes the final "\r\n", giving a CRLF key file whose last line has no
  // ending.
  bare_key.resize(bare_key.size() - 2);
  EXPECT_TRUE(verify_minisign(kData, key_a_->public_key_b64, encode_base64(crlf_sig)));
  // Mixes both kinds of file: a CRLF key with no final ending and an LF signature with no final
  // ending.
  EXPECT_TRUE(verify_minisign(kData, encode_base64(bare_key), encode_base64(bare_sig)));
}

TEST_F(Minisign, RefusesTamperedDataAndComments) {
  std::string data(kData);
  // Flipping the low bit turns the last byte from '\x03' into '\x02'. Both signature forms must
  // then fail verification.
  data.back() ^= 1;
  for (const std::string* sig : {prehashed_, legacy_}) {
    EXPECT_EQ(error_of(verify_minisign(data, key_a_->public_key_b64, *sig)),
              kErrorSignatureVerification);
    // A payload missing its first byte must fail just the same.
    EXPECT_EQ(error_of(verify_minisign(kData.substr(1), key_a_->public_key_b64, *sig)),
              kErrorSignatureVerification);
  }
  // The trusted comment is covered by the global signature.
  auto lines = lines_of(decoded(*prehashed_));
  // Only the file name in the trusted comment changes. The signature line and the global signature
  // line stay exactly as they were.
  lines[2] = "trusted comment: timestamp:1 file:other.zip";
  EXPECT_EQ(
      error_of(verify_minisign(kData, key_a_->public_key_b64, encode_base64(joined(lines, "\n")))),
      kErrorSignatureVerification);
}

TEST_F(Minisign, RefusesAnotherKey) {
  // Key B's id differs from the id in the signature, which gives the mismatch error rather than
  // the verification error.
  EXPECT_EQ(error_of(verify_minisign(kData, key_b_->public_key_b64, *prehashed_)),
            kErrorSignatureKeyMismatch);

  // Key B's key bytes under key A's id: the ids agree, the signature does not.
  auto b_lines = lines_of(decoded(key_b_->public_key_b64));
  // raw_b holds B's decoded key line: the 2-byte algorithm tag, the 8-byte id, then the key bytes.
  std::string raw_b = decoded(b_lines[1]);
  const std::string raw_a = decoded(lines_of(decoded(key_a_->public_key_b64))[1]);
  // Overwrites bytes 2 through 9, the id, with A's id. B's tag and key bytes stay in place.
  raw_b.replace(2, 8, raw_a.substr(2, 8));
  b_lines[1] = encode_base64(raw_b);
  EXPECT_EQ(error_of(verify_minisign(kData, encode_base64(joined(b_lines, "\n")), *prehashed_)),
            kErrorSignatureVerification);
}

// Each case breaks one rule of the file layout and must give kErrorMinisignEncoding, never a
// verification error.
TEST_F(Minisign, RefusesMalformedFiles) {
  const auto sig = lines_of(decoded(*prehashed_));
  const auto key = lines_of(decoded(key_a_->public_key_b64));
  const std::string sig_raw = decoded(sig[1]);
  const std::string key_raw = decoded(key[1]);
  // Takes lines by value and returns the edited copy, so sig and key stay intact for the other
  // cases.
  const auto with = [](std::vector<std::string> lines, std::size_t i, std::string line) {
    lines[i] = std::move(line);
    return lines;
  };
  // Both files end with '\n', so appending text adds whole lines.
  const std::string good_key = joined(key, "\n");
  const std::string good_sig = joined(sig, "\n");

  struct Case {
    const char* what;
    std::string key;
    std::string sig;
  };
  // Case details: 73 bytes is one short of the 74-byte signature block, and the global signature
  // is cut to 40 base64 characters. "Ex" is an unknown algorithm tag. A key file needs its comment
  // line, no third line, and must not carry the "ED" tag.
  const std::vector<Case> cases = {
      {"a fifth line", good_key, good_sig + "untrusted comment: more\n"},
      {"a blank line at the end", good_key, good_sig + "\n"},
      {"a blank line inside", good_key, joined({sig[0], sig[1], "", sig[2], sig[3]}, "\n")},
      {"three lines", good_key, joined({sig[0], sig[1], sig[2]}, "\n")},
      {"no untrusted comment prefix", good_key, joined(with(sig, 0, "comment: x"), "\n")},
      {"no trusted comment prefix", good_key, joined(with(sig, 2, "comment: x"), "\n")},
      {"an unknown algorithm", good_key,
       joined(with(sig, 1, encode_base64("Ex" + sig_raw.substr(2))), "\n")},
      {"a short signature", good_key,
       joined(with(sig, 1, encode_base64(sig_raw.substr(0, 73))), "\n")},
      {"white space after the base64", good_key, joined(with(sig, 1, sig[1] + " "), "\n")},
      {"a short global signature", good_key, joined(with(sig, 3, sig[3].substr(0, 40)), "\n")},
      {"a key with a third line", good_key + "x\n", good_sig},
      {"a key without its comment", key[1] + "\n", good_sig},
      {"a prehashed key algorithm",
       joined(with(key, 1, encode_base64("ED" + key_raw.substr(2))), "\n"), good_sig},
      {"empty files", "", ""},
  };
  for (const auto& c : cases) {
    const auto result = verify_minisign(kData, encode_base64(c.key), encode_base64(c.sig));
    // ASSERT_FALSE ends the test at the first case that verifies, before result.error() is read.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), kErrorMinisignEncoding) << c.what;
  }
}

// The base64 check comes first: the three inputs that are not strict base64 share one message, and
// only decodable input reaches the text checks.
TEST_F(Minisign, RefusesInputsThatAreNotBase64OfText) {
  const std::string bad_base64 = "invalid base64: the text is not standard base64 with padding";
  EXPECT_EQ(error_of(verify_minisign(kData, key_a_->public_key_b64, "not base64!")), bad_base64);
  // Dropping the first character shifts every 4-character group.
  EXPECT_EQ(error_of(verify_minisign(kData, key_a_->public_key_b64, prehashed_->substr(1))),
            bad_base64);
  // A trailing "\n" after the key's base64 is refused as well.
  EXPECT_EQ(error_of(verify_minisign(kData, key_a_->public_key_b64 + "\n", *prehashed_)),
            bad_base64);
  // Each input has its own error when its decoded bytes are not accepted as text: one for the
  // signature here, one for the key below.
  EXPECT_EQ(error_of(verify_minisign(kData, key_a_->public_key_b64, encode_base64("\xff\xfe sig"))),
            kErrorSignatureNotText);
  EXPECT_EQ(error_of(verify_minisign(kData, encode_base64("\xc0\x80"), *prehashed_)),
            kErrorPublicKeyNotText);
}

TEST(MinisignFormats, FilesMadeWithLibsodiumVerifyWithTheTool) {
  // The Windows tests sign with libsodium in the tool's formats: the tool accepts them.
  if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "the tool runs on Linux";
  kv::testing::TempDir dir;
  const auto keys = testing::sodium_minisign_keys(dir.path(), "sodium");
  ASSERT_TRUE(keys);
  // The tool reads the decoded key file, not the base64 carried in the update.
  testing::write_text(dir.path() / "sodium.pub", *decode_base64(keys->public_key_b64));
  testing::write_text(dir.path() / "data", "installer bytes");
  for (const bool legacy : {false, true}) {
    const auto sig = testing::sodium_minisign_sign(*keys, "installer bytes", legacy, "timestamp:1");
    ASSERT_TRUE(sig);
    // The file is written as data.minisig, the name minisign looks for beside the data file by
    // default. Each pass overwrites the previous signature.
    testing::write_text(dir.path() / "data.minisig", *decode_base64(*sig));
    // Paths are single-quoted for the shell. -V verifies, -q keeps it quiet, -p names the public
    // key file and -m the data file. An exit status of 0 means the signature verified.
    const std::string verify = "minisign -V -q -p '" + (dir.path() / "sodium.pub").string() +
                               "' -m '" + (dir.path() / "data").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << (legacy ? "legacy" : "prehashed");
  }
}

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
  // The explicit length of 7 keeps the embedded NUL, which would otherwise end the char*
  // constructor early.
  const std::string bytes("\x00\xff\x10 text", 7);
  EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes);
  EXPECT_EQ(encode_base64("ab"), "YWI=");
  EXPECT_FALSE(decode_base64("YWI"));   // padding missing
  EXPECT_FALSE(decode_base64("YWJ="));  // bits left over
  // '-' and '_' belong only to the URL-safe alphabet.
  EXPECT_FALSE(decode_base64("YW-_"));  // URL-safe alphabet
  // Bytes above 0x7F are no alphabet characters (the library's decoder took "\xE0" for "/").
  EXPECT_FALSE(decode_base64("YW\xE0x"));
  // The same kind of high byte, here in the middle of a longer string.
  EXPECT_FALSE(decode_base64("untrus\xE0tS0iKT71unqWt"));
}

}  // namespace
}  // namespace kv::updater
