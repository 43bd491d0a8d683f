// The asset table against tests/fixtures/web, embedded by kv-embed-assets exactly as the
// program's page is (kv_embed_assets in CMake), and against hand-made tables for broken streams.
#include "host/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace kv::host {
namespace {

namespace fs = std::filesystem;

// KV_FIXTURES_DIR comes from the build. This is the folder the table was embedded from, so every
// regular file under it must have an entry.
const fs::path kWebDir = fs::path(KV_FIXTURES_DIR) / "web";

std::string read_fixture(const fs::path& relative) {
  // Binary mode keeps bytes such as "\r\n" as they are. A missing file fails the test here but
  // still returns an empty string, so the caller's comparison fails too.
  std::ifstream in(kWebDir / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The buffer is sized to Brotli's worst-case bound. The encoder writes the real length back
// through `size`, and the vector is shrunk to it. Quality is at maximum with a 2^22-byte window.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Every EmbeddedAssets test reads the same compiled-in table through this one function.
const AssetTable& fixture() {
  return embedded_assets();
}

// Each key is "/" plus the relative path with forward slashes; generic_string turns Windows
// separators into "/". Comparing size() to the file count catches entries the folder lacks. The
// floor of 10 keeps an empty or misplaced folder from passing vacuously.
TEST(EmbeddedAssets, EveryFileOfTheFolderComesBackByteForByte) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kWebDir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const fs::path relative = entry.path().lexically_relative(kWebDir);
    const std::string key = "/" + relative.generic_string();
    const std::optional<std::string> served = fixture().get(key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(*served, read_fixture(relative)) << key;
  }
  EXPECT_EQ(fixture().size(), files);
  EXPECT_GE(files, 10u);
}

// get does no normalising: the leading "/" is required, matching is case-sensitive, and a trailing
// "/", a bare directory or a missing ".html" all miss. These forms are left to serve.
TEST(EmbeddedAssets, GetFindsOnlyExactKeys) {
  for (const char* key : {"index.html", "/INDEX.html", "/assets/App.js", "/assets/app.js/", "/", "",
                          "/assets", "/about"}) {
    EXPECT_FALSE(fixture().get(key)) << key;
  }
}

// The expected value is the SHA-256 of app.js, base64-encoded with padding and wrapped as
// 'sha256-...'.
TEST(EmbeddedAssets, ScriptHashIsOfThePagesScript) {
  // index.html loads /assets/app.js; /assets/a-lib.js sorts first but is not the page's script.
  const std::string script = read_fixture("assets/app.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so 32 digest bytes need 44 characters
  // plus one.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);

  ASSERT_EQ(fixture().script_hashes().size(), 1u);
  const std::string& hash = fixture().script_hashes().front();
  EXPECT_EQ(hash, "'sha256-" + std::string(base64) + "'");
  // 8 characters of "'sha256-", plus 44 of base64, plus the closing quote gives 53.
  EXPECT_EQ(hash.size(), 53u);
}

// `request` is passed to serve as written, and `key` is the table entry expected to answer it.
struct ServeCase {
  const char* request;
  const char* key;  // the key that answers
};

// The fallbacks are tried in order. For example, "/docs" is not a key and "/docs.html" is not
// either, so "/docs/index.html" answers. "%2e" decodes to "." before lookup. A bad escape such as
// "%zz" gets the index page rather than a failure.
const ServeCase kServeCases[] = {
    // The bare origin.
    {"", "/index.html"},
    {"/", "/index.html"},
    // Direct hits, with and without the leading "/", and with one trailing "/".
    {"/index.html", "/index.html"},
    {"/assets/app.js", "/assets/app.js"},
    {"assets/app.css", "/assets/app.css"},
    {"/assets/app.js/", "/assets/app.js"},
    // key + ".html", key + "/index.html".
    {"/about", "/about.html"},
    {"/docs", "/docs/index.html"},
    {"/docs/", "/docs/index.html"},
    // Percent-decoding, upper and lower case hex, multi-byte UTF-8.
    {"/data/hello%20world.json", "/data/hello world.json"},
    {"/assets/app%2ejs", "/assets/app.js"},
    {"/assets/%D0%B7%D0%BD%D0%B0%D0%BA.svg", "/assets/знак.svg"},
    // Everything else of the origin answers with the index page.
    {"/assets/x.js", "/index.html"},
    {"/assets/index-AAAAAAAA.js", "/index.html"},
    {"/Assets/App.js", "/index.html"},
    {"/INDEX.HTML", "/index.html"},
    {"/assets/app%zzjs", "/index.html"},
    {"//assets/app.css", "/index.html"},  // only one leading "/" is dropped
    {"/about//", "/index.html"},          // only one trailing "/" is dropped
    {"/settings/profile", "/index.html"},
};

TEST(EmbeddedAssets, ServeFollowsTheFallbacks) {
  for (const ServeCase& c : kServeCases) {
    const std::optional<ServedAsset> served = fixture().serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    // The body must equal get of the answering key, so serve hands back the same decoded bytes as
    // get.
    EXPECT_EQ(served->body, fixture().get(c.key)) << c.request;
  }
}

// The type follows the key that answered, not the request. "/about" resolves to about.html and is
// text/html, and the escaped name is decoded before its ".svg" is read.
TEST(EmbeddedAssets, ServedContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/assets/font.woff2", "font/woff2"},
      {"/brand-icon.png", "image/png"},
      {"/assets/%D0%B7%D0%BD%D0%B0%D0%BA.svg", "image/svg+xml"},
      {"/data/hello%20world.json", "application/json"},
      {"/about", "text/html"},
  };
  for (const auto& [request, type] : cases) {
    const std::optional<ServedAsset> served = fixture().serve(request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->mime_type, type) << request;
  }
}

TEST(EmbeddedAssets, BinaryFilesAreServedAsTheirBytes) {
  const std::optional<ServedAsset> icon = fixture().serve("/brand-icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->body, read_fixture("brand-icon.png"));
  // These eight bytes are the PNG signature, so the check fails if the body was altered anywhere.
  EXPECT_TRUE(icon->body.starts_with("\x89PNG\r\n\x1a\n"));

  const std::optional<ServedAsset> font = fixture().serve("/assets/font.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->body, read_fixture("assets/font.woff2"));  // not repaired as text
  // The font is not valid UTF-8, yet it must come back unchanged. Text repair applies only to the
  // HTML case below.
  EXPECT_FALSE(utf8::is_valid_utf8(font->body));
  EXPECT_TRUE(font->body.starts_with("wOF2"));
}

TEST(EmbeddedAssets, HtmlIsServedAsValidUtf8Text) {
  const std::optional<ServedAsset> page = fixture().serve("/broken.html");
  ASSERT_TRUE(page);
  // The invalid byte in broken.html is served as U+FFFD, encoded EF BF BD.
  EXPECT_EQ(page->body, "<!doctype html><p>bad \xEF\xBF\xBD byte</p>\n");

  const std::optional<ServedAsset> index = fixture().serve("/");
  ASSERT_TRUE(index);
  // Valid multi-byte text must pass through the same repair untouched.
  EXPECT_EQ(index->body, read_fixture("index.html"));  // Cyrillic text unchanged
}

// Only the final extension of the last segment counts, matched case-sensitively. So "/a.js.map"
// and "/a.PNG" fall back to octet-stream, as does a ".js" on a directory.
TEST(MimeType, ByExtensionOfTheLastPathPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.woff", "font/woff"},
      {"/a.woff2", "font/woff2"},
      {"/a.html", "text/html"},
      {"/a.bin", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/a.PNG", "application/octet-stream"},
      {"/a.js.map", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(mime_type_for(key), type) << key;
}

// Tables made here, with streams the embed tool never writes.
class HandMadeTable : public ::testing::Test {
 protected:
  HandMadeTable() {
    // cut_ keeps only the first half of a valid stream. trailing_ is a whole stream followed by
    // one extra zero byte.
    cut_.assign(index_.begin(), index_.begin() + static_cast<std::ptrdiff_t>(index_.size() / 2));
    trailing_ = index_;
    trailing_.push_back(0);
  }

  // Default member initialisers run before the constructor body, so index_ is ready when cut_ and
  // trailing_ are built from it.
  std::vector<std::uint8_t> index_ = brotli("<p>index</p>");
  // These bytes are simply not a Brotli stream.
  std::vector<std::uint8_t> garbage_ = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  std::vector<std::uint8_t> cut_;
  std::vector<std::uint8_t> trailing_;
};

// A stream that fails to decode, stops early, has bytes after its end, or is empty counts as
// absent. serve then falls back to the index.
TEST_F(HandMadeTable, BrokenStreamsGiveNothingAndFallBackToTheIndex) {
  const StoredAsset files[] = {
      {"/index.html", index_},     {"/garbage.js", garbage_}, {"/cut.js", cut_},
      {"/trailing.js", trailing_}, {"/empty.js", {}},
  };
  // The second argument is the list of script hashes, empty here.
  const AssetTable table(files, {});
  for (const char* key : {"/garbage.js", "/cut.js", "/trailing.js", "/empty.js"}) {
    EXPECT_FALSE(table.get(key)) << key;
    const std::optional<ServedAsset> served = table.serve(key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->key, "/index.html") << key;
  }
}

// index.html holds bytes that cannot decode, so there is nothing to fall back to, and serve fails
// even for "/". The valid stream under "/app.js" still answers.
TEST_F(HandMadeTable, WithoutAnIndexPageAnUnknownPathFails) {
  const StoredAsset files[] = {{"/app.js", index_}, {"/index.html", garbage_}};
  const AssetTable table(files, {});
  EXPECT_FALSE(table.serve("/missing"));
  EXPECT_FALSE(table.serve("/"));
  EXPECT_TRUE(table.serve("/app.js"));
}

// The input is 3,000,003 bytes, and the ASSERT proves it compresses more than 1000-fold. Decoding
// must therefore not cap output at a multiple of the stored size.
TEST_F(HandMadeTable, OutputLargerThanManyTimesTheStoredSize) {
  const std::string text = std::string(3'000'000, 'k') + "end";
  const std::vector<std::uint8_t> stored = brotli(text);
  ASSERT_LT(stored.size() * 1000, text.size());
  const StoredAsset files[] = {{"/large.txt", stored}};
  const AssetTable table(files, {"'sha256-x'"});
  EXPECT_EQ(table.get("/large.txt"), text);
  // Hashes given to the constructor come back unchanged and in order.
  EXPECT_EQ(table.script_hashes(), std::vector<std::string>{"'sha256-x'"});
}

}  // namespace
}  // namespace kv::host
