/*
 * Keeps the embedded front-end files as compressed byte spans keyed by path and decompresses one
 * with brotli on every lookup. It maps a web-view request path onto a key through a fixed order of
 * fallbacks. Each answer carries a content type taken from the key's extension.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "util/percent_decode.h"
#include "util/utf8.h"

namespace kv::host {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// One whole brotli stream, nothing after it. The buffer starts at the stored length and grows.
std::optional<std::string> decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  // The buffer starts at the stored size, with a floor of 64 bytes, and doubles each time the
  // decoder asks for more room: 100 stored bytes try 100, then 200, then 400.
  std::string out(std::max<std::size_t>(stored.size(), 64), '\0');
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t written = 0;
  for (;;) {
    // The output pointer is recomputed on every pass because a resize may have moved the string's
    // storage.
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder lowers available_out by what it wrote, so the remaining space gives the total
    // written so far.
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: the stream is cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

AssetTable::AssetTable(std::span<const StoredAsset> files, std::vector<std::string> script_hashes)
    : script_hashes_(std::move(script_hashes)) {
  // emplace leaves an existing key untouched, which is why the first of two equal keys wins.
  for (const StoredAsset& file : files) files_.emplace(file.key, file.bytes);
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  // Nothing is cached: every call decompresses again into a new string.
  return decompress(it->second);
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  // Only one trailing slash goes: "/docs/" becomes "/docs", and "/" becomes empty and so the index
  // page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = url::percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // Example: "/docs" gives key "/docs" and candidates "/docs", "/docs.html", "/docs/index.html",
  // then "/index.html".
  const std::string key = "/" + path;

  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::string> body = get(candidate);
    if (!body) continue;
    // Only HTML answers are forced into valid UTF-8; scripts, styles and images are returned byte
    // for byte.
    if (candidate.ends_with(".html")) *body = utf8::to_valid_utf8(*body);
    // The type comes from the candidate that answered, so a fallback to the index page is served
    // as text/html.
    return ServedAsset{candidate, std::string(mime_type_for(candidate)), std::move(*body)};
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  }};
  // The extension is taken from the last path segment only: "/a.b/c" has none and gets
  // application/octet-stream.
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      // Whole extensions are compared, so ".woff2" never matches ".woff".
      if (extension == known) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace kv::host
