// The three stages at which sing-box 1.12 rejects a configuration, for the keys and values the
// client writes:
//   decode - the JSON is turned into options: unknown keys, wrong types, unparseable values,
//            duplicate tags;
//   build  - the service is created (what `check` runs): log level, rules, TLS, outbound settings;
//   start  - the service starts (`run` only): references by tag, TUN stack, DNS detours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json_document.h"
#include "util/result.h"

namespace standin {

// A line sing-box prints through its command-line logger, e.g. a deprecation notice.
struct Note {
  std::string level;  // "WARN", "ERROR"
  std::string text;
};

struct BuildFailure {
  enum class Kind {
    Error,  // reported as FATAL, prefixed "create service: " by `run`
    Fatal,  // printed as FATAL as is, by `check` and `run` alike
    Panic,  // a Go panic: "panic: <text>", exit status 2
  };
  Kind kind = Kind::Error;
  std::string text;
};

// Decode stage, of the document parsed from `text`. The error reads as sing-box words it after
// "decode config at F: ". The result is the document as sing-box holds it once decoded (empty
// members dropped and repeated keys merged where its decoder does so), which the later stages
// read.
kv::Result<Node> decode_options(const Node& root, std::string_view text);

// Build stage. Deprecation notices are appended to `notes` whether or not it fails.
std::expected<void, BuildFailure> build_service(const Node& root, std::vector<Note>& notes);

struct StartKnobs {
  bool tun_denied = false;  // the TUN device cannot be opened (no privileges)
};

// Start stage. The error reads as sing-box words it after "start service: ".
kv::Status start_service(const Node& root, const StartKnobs& knobs);

struct LogSettings {
  bool disabled = false;
  bool info = true;  // the level lets INFO lines through
  std::string output;
  bool timestamp = false;
};
LogSettings log_settings(const Node& root);

// The INFO lines each started inbound logs, e.g. "inbound/tun[tun-in]: started at tun0".
std::vector<std::string> inbound_started_lines(const Node& root);

}  // namespace standin
