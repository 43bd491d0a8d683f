// The update manifest served by the release endpoint, and the choice of this build's download.
//
// Example:
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-05-01T12:00:00Z",
//    "platforms": {"windows-x86_64": {"url": "https://...", "signature": "<base64>"}}}
// Without "platforms", top-level "url" and "signature" describe the one download.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"
#include "util/semver.h"

namespace kv::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct Manifest {
  Version version;
  std::string version_text;  // as given, without leading "v" characters
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 date-time, as given
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads the manifest from JSON text; a JSON syntax error is the JSON reader's text.
Result<Manifest> parse_manifest(std::string_view json_text);
Result<Manifest> manifest_from_json(const nlohmann::json& document);

// The platform keys looked for in "platforms", most specific first, for this product's Windows
// x64 NSIS build.
std::vector<std::string> default_platform_keys();

// With "platforms": the entry of the first key present. Without: the top-level url and signature.
Result<PlatformEntry> select_platform(const Manifest& manifest,
                                      const std::vector<std::string>& keys);

// Checks an RFC 3339 date-time ("2025-05-01T12:00:00.5+02:00"); the error names the fault.
Status check_rfc3339(std::string_view text);

}  // namespace kv::updater
