// The web page carried inside the executable: every file of the front-end build, stored
// brotli-compressed under its path ("/index.html", "/assets/index-....js"), and the way the web
// view's requests to the application's own origin are answered from it.
//
// The table is made when the program is built (tools/embed-assets writes a .cpp that defines
// embedded_assets()); it owns nothing, never changes and may be read from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::host {

// One file as the build stores it: its key and one brotli stream (window 22 bits).
struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

// A file as the web view receives it.
struct ServedAsset {
  std::string key;        // the key that answered, after the fallbacks: "/index.html"
  std::string mime_type;  // "text/html", "text/javascript", ...
  std::string body;       // decompressed; an HTML page as valid UTF-8 text

  bool operator==(const ServedAsset&) const = default;
};

class AssetTable {
 public:
  // `files` must outlive the table (the generated tables are static data). Keys are unique; of
  // two equal keys the first wins. `script_hashes` are the hashes, in content-security-policy
  // form ("'sha256-...'"), of the scripts every page may run.
  AssetTable(std::span<const StoredAsset> files, std::vector<std::string> script_hashes);

  // The file stored under exactly this key, decompressed into a fresh buffer; nothing for a key
  // that is not in the table or stored bytes that do not decompress.
  std::optional<std::string> get(std::string_view key) const;

  // Answers a request of the web view for a path of the application's own origin (the path
  // only, without query or fragment): one trailing "/" is dropped, the rest percent-decoded, an
  // empty path means "index.html", one leading "/" is dropped and the remainder taken as a key.
  // When that key is missing, the key + ".html", the key + "/index.html" and finally
  // "/index.html" are tried in turn, so any unknown path of the origin answers with the index
  // page. Nothing when even the index page is missing.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string_view, std::span<const std::uint8_t>, std::less<>> files_;
  std::vector<std::string> script_hashes_;
};

// The content type for a key, from its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view key);

// The program's own page, defined in the .cpp that the build generates from the front-end build
// output (or from the placeholder page when the front end has not been built).
const AssetTable& embedded_assets();

}  // namespace kv::host
