// The stand-in must judge documents as the real sing-box does: for every document the builder
// makes from the link table, and for documents changed the way a careless hand or a faulty
// builder would change them (wrong types, nulls, numbers out of range, empty strings, unknown
// names, missing fields, keys in the wrong case, repeated tags and keys), both programs' `check`
// must end with the same exit status and, when they refuse, the same first message. The few
// documents on which they are known to differ are listed below with the reason, as in the
// stand-in's README.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/kill_switch_config.h"
#include "engine/vless_config.h"
#include "jobs_at_once.h"
#include "platform/process.h"
#include "platform/singbox_system.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/vless_links.h"
#include "util/terminal_text.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Path of the program compared against sing-box, fixed at build time by the KV_STANDIN_PATH macro;
// unlike kRealSingbox, nothing here checks that it is set.
const fs::path kStandin = KV_STANDIN_PATH;
// An empty path means the build has no real sing-box; StandinAgreement::SetUp then skips every
// test in this file, so `check` is never run with an empty program.
const fs::path kRealSingbox = KV_REAL_SINGBOX_EXE;

// How a program ended its `check`: the exit status and its first message (the FATAL line without
// colour codes and seconds, or the first line of a panic), empty when it printed neither.
struct Verdict {
  // -1 is never a real exit status here: check() also returns -1 when the program could not be
  // started, and then puts the program's path into the message.
  int exit_code = -1;
  std::string message;

  // Compares exit_code first, then message, so both tests below need the same status and the same
  // first message, byte for byte. Two failed launches still differ when the two program paths
  // differ, because each message names its own program.
  bool operator==(const Verdict&) const = default;
};

// Strips colour codes first so a coloured "FATAL[" prefix begins the line, then returns the first
// line that is a panic or a FATAL line. Lines before it, such as warnings, are skipped, and so is
// a "FATAL[" line with no ']'. Example: "WARN x\nFATAL[0012] bad value\n" gives "FATAL  bad
// value", with two spaces, because the text after ']' keeps its leading space. Empty input, or
// input with neither kind of line, gives an empty string.
std::string first_message(const std::string& stderr_bytes) {
  const std::string text = kv::strip_ansi_escapes(stderr_bytes);
  std::size_t start = 0;
  // A last line without '\n' is still read because end becomes text.size(). After a trailing '\n',
  // start equals size and the loop ends without reading an empty line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // A panic line is returned whole, so the text after "panic: " must match exactly between the
    // two programs.
    if (line.starts_with("panic: ")) return line;
    // "FATAL[0000] text": the seconds do not count.
    if (line.starts_with("FATAL[")) {
      // Only the first ']' counts, so brackets later in the message stay in the returned text.
      const std::size_t close = line.find(']');
      if (close != std::string::npos) return "FATAL " + line.substr(close + 1);
    }
    // Steps past the '\n'. After the last line this goes beyond size, which the loop condition
    // also catches.
    start = end + 1;
  }
  return {};
}

Verdict check(const fs::path& program, const fs::path& document) {
  kv::platform::Command command;
  command.program = program;
  command.args = {"check", "-c", document.string()};
  // Both programs start in the document's own folder, so any relative path written in a document
  // is resolved from the same place for each of them.
  command.working_dir = document.parent_path();
  command.output = kv::platform::ChildOutput::capture;
  auto finished = kv::platform::run_to_completion(std::move(command));
  // A failed launch becomes a verdict instead of a test failure, so it shows up as a mismatch
  // against the other program's verdict.
  if (!finished) return {-1, "could not run " + program.string() + ": " + finished.error()};
  return {finished->exit_code, first_message(finished->stderr_bytes)};
}

// One document's two verdicts. EXPECT_EQ and EXPECT_NE compare the two members through
// Verdict::operator==.
struct Judged {
  Verdict standin;
  Verdict real;
};

// Runs `check` of both programs on every document, a few at a time (each real check takes some
// 20 ms, nearly all of it starting the Go runtime).
std::vector<Judged> judge_all(const std::vector<std::string>& documents) {
  kv::testing::TempDir dir;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // Names carry only the index, so two equal texts still get separate files and keep their own
    // places in results.
    paths.push_back(dir.path() / ("doc-" + std::to_string(i) + ".json"));
    kv::testing::write_file(paths.back(), documents[i]);
  }
  std::vector<Judged> results(documents.size());
  kv::testing::run_jobs_at_once(paths.size(), 8, [&](std::size_t i) {
    results[i] = {check(kStandin, paths[i]), check(kRealSingbox, paths[i])};
  });
  return results;
}

// Counts only sing-box's refusals, taking any status other than 0, including -1 for a failed
// launch. The count goes into the test report and does not decide pass or fail.
int count_refused(const std::vector<Judged>& results) {
  return static_cast<int>(std::count_if(results.begin(), results.end(), [](const Judged& judged) {
    return judged.real.exit_code != 0;
  }));
}

// Failure text for one verdict. Example: {1, "FATAL  bad"} gives exit 1, "FATAL  bad" with the
// message in quotes, while {0, ""} gives just exit 0.
std::string describe(const Verdict& verdict) {
  return "exit " + std::to_string(verdict.exit_code) +
         (verdict.message.empty() ? std::string() : ", \"" + verdict.message + "\"");
}

// Fixture for both tests in this file; GTEST_SKIP in SetUp stops the test body from running.
class StandinAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kRealSingbox.empty()) {
      GTEST_SKIP() << "this build has no real sing-box (configured with KV_REAL_SINGBOX=OFF)";
    }
  }
};

// --- The builder's documents --------------------------------------------------------------

struct NamedDocument {
  // Shown in failure messages only; it is never compared.
  std::string name;
  // The document as the builder wrote it, not reformatted.
  std::string text;
};

// Builds a document with the same process-name rule the program uses. A build failure is recorded
// but yields "", which is then judged like any other text. The message after EXPECT_TRUE is
// evaluated only on failure, so error() is never called on a successful result.
std::string built(const std::string& uri, const kv::records::VpnSettings& settings) {
  auto document = kv::engine::build_vless_config(uri, settings, kv::platform::process_name_rule());
  EXPECT_TRUE(document.has_value()) << uri << ": " << document.error();
  return document.value_or("");
}

// Collects every distinct document the builder makes: each valid link under each split-tunnel
// variant, then the refused and panicking links with default settings, then the kill switch. The
// refused and panicking links must still build, because refusing them is left to `check`.
std::vector<NamedDocument> builder_documents() {
  std::vector<NamedDocument> documents;
  std::set<std::string> seen;  // settings that do not change a document give the same text
  // For a repeated text the first name is kept and the later one is dropped, so a failure names
  // the earliest link and variant that produced that text.
  const auto add = [&](std::string name, std::string text) {
    if (seen.insert(text).second) documents.push_back({std::move(name), std::move(text)});
  };
  const auto variants = kv::testing::split_tunnel_variants();
  for (const std::string& uri : kv::testing::valid_vless_links()) {
    for (std::size_t v = 0; v < variants.size(); ++v) {
      add(uri + " (split-tunnel variant " + std::to_string(v) + ")", built(uri, variants[v]));
    }
  }
  for (const auto& refused : kv::testing::refused_vless_links()) {
    // `{}` is default VpnSettings: for these links only the link's own values should matter.
    add(refused.uri, built(refused.uri, {}));
  }
  for (const std::string& uri : kv::testing::panicking_vless_links()) add(uri, built(uri, {}));
  add("kill switch", kv::engine::build_kill_switch_config());
  return documents;
}

// The numbers given to RecordProperty land in the test report; documents is counted after
// duplicate texts are removed.
TEST_F(StandinAgreement, BuilderDocumentsGetTheSameVerdicts) {
  const auto documents = builder_documents();
  std::vector<std::string> texts;
  for (const auto& document : documents) texts.push_back(document.text);
  // results[i] lines up with documents[i] because texts is filled in the same order.
  const auto results = judge_all(texts);
  RecordProperty("documents", static_cast<int>(documents.size()));
  RecordProperty("refused_by_sing_box", count_refused(results));
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(results[i].standin, results[i].real)
        << documents[i].name << "\n  stand-in: " << describe(results[i].standin)
        << "\n  sing-box: " << describe(results[i].real);
  }
}

// --- Mutated documents ----------------------------------------------------------------------

// The documents the changes start from.
enum class Base {
  tunnel,   // named server, TLS with uTLS, WebSocket, split tunnel excluding processes
  reality,  // IPv4 server, REALITY, gRPC, split tunnel including processes
  kill,     // the kill-switch document
};

enum class Edit {
  set,     // `where` is a JSON pointer ("-" appends), `what` the new value as JSON
  erase,   // `where` is a JSON pointer
  rename,  // `where` is a JSON pointer to a member, `what` its new key
  text,    // in the document's text, the first `where` is replaced by `what`
  whole,   // the document's text is `what`
};

// What `where` and `what` mean depends on edit (see Edit). For Edit::whole, `where` is empty and
// base is not read.
struct Mutation {
  Base base;
  Edit edit;
  std::string where;
  std::string what;
};

// Builds a set mutation; a pointer ending in "/-" appends to the array it names.
Mutation set(Base base, std::string pointer, std::string value) {
  return {base, Edit::set, std::move(pointer), std::move(value)};
}
// Builds an erase mutation; the member must already be in the base, or mutated() records a
// failure.
Mutation erase(Base base, std::string pointer) {
  return {base, Edit::erase, std::move(pointer), {}};
}
// Builds a rename mutation; `key` becomes the member's new name.
Mutation rename(Base base, std::string pointer, std::string key) {
  return {base, Edit::rename, std::move(pointer), std::move(key)};
}
// Builds a text mutation: only the first occurrence of `from` is replaced, in the builder's own
// formatting.
Mutation text(Base base, std::string from, std::string to) {
  return {base, Edit::text, std::move(from), std::move(to)};
}
// Base::tunnel only fills the field: mutated() returns the text before it looks up any base.
Mutation whole(std::string document) {
  return {Base::tunnel, Edit::whole, {}, std::move(document)};
}

// The returned name is the mutation's identity. It must be unique in the table, and it is the key
// used by known_differences(), so changing this format breaks every entry there. Example: set(T,
// "/log/level", R"("verbose")") is named `tunnel /log/level = "verbose"`, and whole("") is named
// "document " with a trailing space.
std::string name_of(const Mutation& m) {
  static const std::map<Base, std::string> bases = {
      {Base::tunnel, "tunnel"}, {Base::reality, "reality"}, {Base::kill, "kill switch"}};
  // at() throws for a Base missing from the map, so adding a Base needs an entry here too.
  const std::string& base = bases.at(m.base);
  switch (m.edit) {
    case Edit::set:
      return base + " " + m.where + " = " + m.what;
    case Edit::erase:
      return base + " without " + m.where;
    case Edit::rename:
      return base + " " + m.where + " renamed " + m.what;
    case Edit::text:
      return base + " text " + m.where + " -> " + m.what;
    case Edit::whole:
      return "document " + m.what;
  }
  // Reached only if edit holds a value outside the five enumerators.
  return base;
}

// A self-signed P-256 certificate and an ECH configuration list, as PEM lines.
constexpr const char* kCertificate =
    R"(["-----BEGIN CERTIFICATE-----", )"
    R"("MIIBbjCCAROgAwIBAgIUdPouqy3oEAlFggyOEocb1xB8FokwCgYIKoZIzj0EAwIw", )"
    R"("DDEKMAgGA1UEAwwBeDAeFw0yNjEyMTcwMTE3MjRaFw0yNjEyMTgwMTE3MjRaMAwx", )"
    R"("CjAIBgNVBAMMAXgwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQRCneGIi89R2YV", )"
    R"("L1Oq0SKXKSSi3i/DnYwyTMzw4QSqOZHmDllariPED0VCHZqFW4gHVoQvbQKRvtCP", )"
    R"("0JD7mpW7o1MwUTAdBgNVHQ4EFgQUFkKHqIQQYZZGd1qE18XKrTvuSQIwHwYDVR0j", )"
    R"("BBgwFoAUFkKHqIQQYZZGd1qE18XKrTvuSQIwDwYDVR0TAQH/BAUwAwEB/zAKBggq", )"
    R"("hkjOPQQDAgNJADBGAiEAqaPrLh/oMRGJFy44v5opIAV3eqN4tNBL98bhJUK/LgcC", )"
    R"("IQDCUsr8J6sNQeBNU5OaaIAK2+iFEZc8pp9N5Tqclh0KwQ==", )"
    R"("-----END CERTIFICATE-----"])";
// Like kCertificate, JSON array text meant to be spliced into a set value; the test below wraps it
// in an ech object by string concatenation.
constexpr const char* kEchConfig =
    R"(["-----BEGIN ECH CONFIGS-----", )"
    R"("AEX+DQBBpAAgACDmEp9A5uB5u1QoQYYwn4XpBnOXoQZj1GJj0JS/lfKHYgAEAAEAAQASY2xvdWRmbGFyZS1lY2guY29tAAA=", )"
    R"("-----END ECH CONFIGS-----"])";

// One-letter aliases keep each table row on one line; T is Base::tunnel.
constexpr Base T = Base::tunnel;
// R is Base::reality.
constexpr Base R = Base::reality;
// K is Base::kill.
constexpr Base K = Base::kill;

// Rules of both route documents: [0] the server's own rule, [1] sniff, [2] hijack-dns, [3] the
// split-tunnel processes, [4] private networks.
std::vector<Mutation> mutations() {
  // Each entry becomes one document, judged at the same index, and each must have a unique
  // name_of. Pointers must fit the structure of the builder's base documents, for example rule
  // indexes as listed above. Text edits must match the builder's exact spacing, such as
  // "server_port": 443. Otherwise mutated() records a failure and the unchanged base is judged.
  return {
      // A direct outbound dials itself; a detour there is refused.
      set(T, "/outbounds/1/detour", R"("proxy")"),
      // DNS rules: a route rule needs a server, logical rules a known mode and sub-rules.
      set(T, "/dns/rules", R"([{"domain": "example.org"}])"),
      set(T, "/dns/rules", R"([{"domain": "example.org", "server": "dns-direct"}])"),
      set(T, "/dns/rules", R"([{"domain": "example.org", "server": "nope"}])"),
      set(T, "/dns/rules", R"([{"domain": "", "server": "dns-direct"}])"),
      set(T, "/dns/rules", R"([{"query_type": ["A", "TXT"], "server": "dns-direct"}])"),
      set(T, "/dns/rules", R"([{"query_type": "BOGUS", "server": "dns-direct"}])"),
      set(T, "/dns/rules", R"([{"ip_version": 5, "server": "dns-direct"}])"),
      set(T, "/dns/rules", R"([{"action": "reject", "domain": "example.org"}])"),
      set(T, "/dns/rules", R"([{"action": "drop", "domain": "example.org"}])"),
      set(T, "/dns/rules", R"([{"action": "route-options", "domain": "example.org"}])"),
      set(T, "/dns/rules", R"([{"domain": "example.org", "server": "dns-direct", "foo": 1}])"),
      set(T, "/dns/rules", R"([{"outbound": "proxy", "server": "dns-remote"}])"),
      set(T, "/dns/rules",
          R"([{"type": "logical", "mode": "xor", "rules": [{"domain": "a.example"}], "server": "dns-direct"}])"),
      set(T, "/dns/rules",
          R"([{"type": "logical", "mode": "and", "rules": [], "server": "dns-direct"}])"),
      set(T, "/dns/rules", R"({"domain": "example.org", "server": "dns-direct"})"),
      // Empty strings and nulls where sing-box wants a value.
      set(T, "/route/default_domain_resolver", R"("")"),
      set(T, "/route/default_domain_resolver", R"({"server": ""})"),
      set(T, "/route/default_domain_resolver", R"({"strategy": "ipv4_only"})"),
      set(T, "/route/default_domain_resolver", "null"),
      set(T, "/route/default_domain_resolver", "5"),
      set(T, "/route/default_domain_resolver", R"({"server": "dns-direct", "strategy": "x"})"),
      set(T, "/route/default_domain_resolver", R"("nope")"),
      set(T, "/outbounds/0/domain_resolver", R"("nope")"),
      set(T, "/outbounds/0/domain_resolver", R"({"server": "dns-direct", "rewrite_ttl": -1})"),
      set(T, "/outbounds/0/connect_timeout", "null"),
      set(T, "/outbounds/1/connect_timeout", "null"),
      set(T, "/outbounds/0/connect_timeout", R"("")"),
      set(T, "/outbounds/0/connect_timeout", "5"),
      set(T, "/outbounds/0/connect_timeout", R"("5 s")"),
      set(T, "/outbounds/0/connect_timeout", R"("1d2h")"),
      set(T, "/outbounds/0/routing_mark", "null"),
      set(T, "/outbounds/0/routing_mark", R"("0x2024")"),
      set(T, "/outbounds/0/routing_mark", R"("mark")"),
      set(T, "/outbounds/0/routing_mark", "-1"),
      set(T, "/outbounds/0/routing_mark", "true"),
      set(T, "/outbounds/0/uuid", "null"),
      set(T, "/outbounds/0/server", R"("")"),
      set(T, "/outbounds/0/tls/server_name", R"("")"),
      set(R, "/outbounds/0/tls/server_name", R"("")"),
      set(T, "/outbounds/0/tag", R"("")"),
      set(T, "/inbounds/0/tag", R"("")"),
      set(T, "/dns/servers/0/tag", R"("")"),
      set(T, "/dns/servers/0/server", R"("")"),
      set(T, "/dns/servers/0/detour", R"("")"),
      set(T, "/dns/final", R"("")"),
      set(T, "/dns/strategy", "null"),
      set(T, "/log", "null"),
      set(T, "/log/level", R"("")"),
      set(T, "/inbounds/0/address", R"([""])"),
      set(T, "/inbounds/0/address", "null"),
      set(T, "/route/rules/0/domain", R"([""])"),
      set(T, "/route/rules/3/process_name", R"([""])"),
      set(T, "/route/rules/3/process_name", "[null]"),
      // Numbers out of range or of the wrong kind.
      set(R, "/route/rules/0/ip_version", "5"),
      set(R, "/outbounds/0/server_port", "70000"),
      set(R, "/outbounds/0/server_port", "-1"),
      set(R, "/outbounds/0/server_port", "443.5"),
      text(R, R"("server_port": 443)", R"("server_port": 4.43e2)"),
      text(R, R"("server_port": 443)", R"("server_port": 443.0)"),
      set(T, "/dns/servers/0/server_port", "65536"),
      set(T, "/inbounds/0/mtu", "-1"),
      set(T, "/inbounds/0/mtu", "9000"),
      set(T, "/inbounds/0/udp_timeout", "300"),
      set(T, "/inbounds/0/udp_timeout", "1.5"),
      set(T, "/inbounds/0/udp_timeout", R"("5m")"),
      set(T, "/dns/cache_capacity", "-1"),
      set(T, "/route/rules/3/port", "[0, 70000]"),
      set(T, "/route/rules/3/port_range", R"(["1000"])"),
      set(T, "/route/rules/3/port_range", R"(["70000:"])"),
      set(T, "/route/rules/3/source_port_range", R"(["a:b"])"),
      set(T, "/route/rules/3/user_id", R"(["x"])"),
      set(T, "/outbounds/0/multiplex", R"({"enabled": true, "max_streams": -1})"),
      set(T, "/outbounds/0/multiplex", R"({"enabled": true, "brutal": {"enabled": true}})"),
      set(T, "/outbounds/0/multiplex",
          R"({"enabled": true, "brutal": {"enabled": true, "up_mbps": 10, "down_mbps": 10}})"),
      set(T, "/route/rules/3/fallback_delay", R"("1s")"),
      // Wrong types.
      set(T, "/log/timestamp", R"("true")"),
      set(T, "/log", "[]"),
      set(T, "/route/auto_detect_interface", "1"),
      set(T, "/route/rules", "{}"),
      set(T, "/route/rules/-", "5"),
      set(T, "/outbounds", "{}"),
      set(T, "/outbounds/0/tls/enabled", R"("true")"),
      set(T, "/outbounds/0/tls/alpn", "[1]"),
      set(T, "/outbounds/0/tls/alpn", R"("h2")"),
      set(T, "/outbounds/0/transport/headers", R"({"Host": 1})"),
      set(T, "/outbounds/0/transport/headers", R"({"Host": ["a.example", "b.example"]})"),
      set(T, "/outbounds/0/transport/path", "5"),
      set(T, "/dns/servers/0/server_port", R"("443")"),
      set(T, "/inbounds/0/address", R"("172.19.0.1/30")"),
      set(T, "/inbounds/0/address", R"(["172.19.0.1"])"),
      set(T, "/inbounds/0/address", "[5]"),
      set(T, "/inbounds/0/address", "5"),
      set(T, "/inbounds/0/loopback_address", R"(["10.7.0.1/32"])"),
      set(T, "/inbounds/0/auto_route", "null"),
      set(T, "/outbounds/0/inet4_bind_address", "5"),
      set(T, "/outbounds/0/inet4_bind_address", R"("not-an-address")"),
      set(T, "/route/rules/0/domain", R"("vpn.example.net")"),
      set(R, "/route/rules/0/ip_cidr", R"("203.0.113.10")"),
      set(R, "/route/rules/0/ip_cidr", R"(["203.0.113.10/33"])"),
      set(T, "/route/rules/3/invert", R"("false")"),
      set(T, "/outbounds/0/network", R"(["tcp", "udp"])"),
      set(T, "/outbounds/0/network", "5"),
      // Unknown names.
      set(T, "/log/level", R"("verbose")"),
      set(T, "/log/level", R"("INFO")"),
      set(T, "/dns/strategy", R"("ipv4_first")"),
      set(T, "/dns/servers/0/type", R"("doh")"),
      set(T, "/dns/servers/0/type", R"("udp")"),
      set(T, "/dns/servers/1/type", R"("udp")"),
      set(T, "/dns/servers/1/type", R"("tcp")"),
      set(T, "/dns/client_subnet", R"("not-a-subnet")"),
      set(T, "/dns/client_subnet", R"("192.0.2.1")"),
      set(T, "/inbounds/0/type", R"("tunnel")"),
      set(T, "/inbounds/0/stack", R"("lwip")"),
      set(T, "/outbounds/0/type", R"("VLESS")"),
      set(T, "/outbounds/0/flow", R"("xtls-rprx-direct")"),
      set(T, "/outbounds/0/packet_encoding", R"("XUDP")"),
      set(T, "/outbounds/0/network", R"("icmp")"),
      set(T, "/outbounds/0/network_strategy", R"("fastest")"),
      set(T, "/outbounds/0/network_type", R"(["satellite"])"),
      set(T, "/outbounds/0/domain_strategy", R"("ipv4_first")"),
      set(T, "/outbounds/0/tls/utls/fingerprint", R"("Chrome")"),
      set(T, "/outbounds/0/tls/min_version", R"("1.4")"),
      set(T, "/outbounds/0/tls/max_version", R"("TLS1.3")"),
      set(T, "/outbounds/0/tls/cipher_suites", R"(["TLS_AES_128_GCM_SHA256"])"),
      set(T, "/outbounds/0/tls/cipher_suites", R"(["TLS_RSA_WITH_RC4_128_SHA"])"),
      set(T, "/outbounds/0/transport/type", R"("WS")"),
      set(T, "/outbounds/0/multiplex", R"({"enabled": true, "protocol": "mux"})"),
      set(T, "/outbounds/0/multiplex", R"({"enabled": true, "protocol": "yamux"})"),
      set(T, "/route/rules/1/sniffer", R"(["tls", "quic", "foo"])"),
      set(T, "/route/rules/2/action", R"("hijack_dns")"),
      set(T, "/route/rules/3/action", R"("Route")"),
      set(T, "/route/rules/3/type", R"("Logical")"),
      set(T, "/route/rules/3/network", R"("icmp")"),
      set(T, "/route/rules/3/network_type", R"(["satellite"])"),
      set(T, "/route/rules/3/network_strategy", R"("fastest")"),
      set(T, "/route/rules/-", R"({"action": "reject", "method": "deny", "protocol": "quic"})"),
      set(T, "/route/rules/-",
          R"({"action": "reject", "method": "drop", "no_drop": true, "protocol": "quic"})"),
      set(T, "/route/rules/-", R"({"action": "route-options", "protocol": "quic"})"),
      set(T, "/route/rules/-",
          R"({"action": "route-options", "tls_fragment": true, "tls_record_fragment": true, "protocol": "tls"})"),
      set(T, "/route/rules/-", R"({"action": "direct", "detour": "proxy", "protocol": "quic"})"),
      set(T, "/route/rules/-",
          R"({"action": "resolve", "strategy": "ipv4_first", "protocol": "quic"})"),
      set(T, "/route/rules/-",
          R"({"type": "logical", "mode": "xor", "rules": [{"domain": "a.example"}], "outbound": "direct"})"),
      set(T, "/route/rules/-",
          R"({"type": "logical", "rules": [{"domain": "a.example"}], "outbound": "direct"})"),
      set(T, "/route/rules/-",
          R"({"type": "logical", "mode": "and", "rules": [], "outbound": "direct"})"),
      set(T, "/route/rules/-",
          R"({"type": "logical", "mode": "or", "rules": [{"domain": "a.example"}, {"ip_version": 7}], "outbound": "direct"})"),
      set(T, "/route/rules/-",
          R"({"type": "logical", "mode": "and", "rules": [{"domain": "a.example", "foo": 1}], "outbound": "direct"})"),
      set(T, "/route/default_network_strategy", R"("fastest")"),
      set(T, "/route/default_network_strategy", R"("fallback")"),
      set(T, "/route/default_mark", R"("0xzz")"),
      set(T, "/inbounds/0/auto_redirect_output_mark", R"("0x2024")"),
      set(T, "/inbounds/0/auto_redirect_output_mark", R"("output")"),
      set(T, "/certificate", R"({"store": "bogus"})"),
      set(T, "/certificate", R"({"store": "mozilla"})"),
      // Missing fields that sing-box needs.
      erase(R, "/outbounds/0/tls/utls"),
      erase(R, "/outbounds/0/tls/reality/public_key"),
      erase(T, "/outbounds/0/tls/server_name"),
      erase(T, "/dns/servers/0/detour"),
      erase(T, "/outbounds/0/type"),
      erase(T, "/dns/servers/1/type"),
      erase(T, "/inbounds/0/auto_route"),
      erase(T, "/route/default_domain_resolver"),
      erase(T, "/dns"),
      erase(K, "/route/final"),
      erase(T, "/outbounds/2"),
      set(T, "/outbounds/0/transport", R"({"type": "quic"})"),
      set(R, "/outbounds/0/tls/enabled", "false"),
      // Keys in the wrong case: plain objects match any case, selectors and rule items do not.
      rename(T, "/log/level", "Level"),
      rename(T, "/route/final", "Final"),
      rename(T, "/outbounds/0/type", "Type"),
      rename(T, "/outbounds/0/tag", "TAG"),
      rename(T, "/outbounds/0/server", "Server"),
      rename(T, "/outbounds/0/tls", "TLS"),
      rename(T, "/dns/servers/0/type", "Type"),
      rename(T, "/dns/servers/0/server_port", "Server_Port"),
      rename(T, "/route/rules/3/process_name", "Process_Name"),
      rename(T, "/route/rules/3/outbound", "Outbound"),
      rename(T, "/route/rules/1/action", "Action"),
      rename(T, "/inbounds/0/stack", "Stack"),
      // Repeated tags and keys.
      set(T, "/outbounds/2/tag", R"("direct")"),
      set(T, "/outbounds/-", R"({"type": "block", "tag": "proxy"})"),
      set(T, "/endpoints", R"([{"type": "wireguard", "tag": "block"}])"),
      set(T, "/inbounds/-", R"({"type": "tun", "tag": "tun-in"})"),
      set(T, "/dns/servers/1/tag", R"("dns-remote")"),
      set(T, "/outbounds/1/tag", R"("0")"),
      text(T, R"("level": "info")", R"("level": "info", "level": "verbose")"),
      text(T, R"("level": "info")", R"("level": "verbose", "level": "info")"),
      text(T, R"("stack": "mixed")", R"("stack": "mixed", "stack": 5)"),
      text(T, R"("tag": "direct",)", R"("tag": "direct", "tag": "proxy",)"),
      text(T, R"("final": "proxy")", R"("final": "proxy", "final": null)"),
      text(T, R"("log": {)", R"("log": {"level": 5}, "log": {)"),
      // Unknown keys.
      set(T, "/foo", "1"),
      set(T, "/log/foo", "{}"),
      set(T, "/outbounds/0/foo", "{}"),
      set(T, "/outbounds/0/foo", "1"),
      set(T, "/outbounds/0/tls/foo", "true"),
      set(T, "/outbounds/0/tls/utls/foo", "true"),
      set(R, "/outbounds/0/tls/reality/foo", "true"),
      set(T, "/outbounds/0/transport/foo", "1"),
      set(T, "/outbounds/1/foo", "1"),
      set(T, "/outbounds/2/foo", "1"),
      set(T, "/dns/foo", "1"),
      set(T, "/dns/servers/0/foo", "1"),
      set(T, "/dns/servers/1/path", R"("/dns-query")"),
      set(T, "/inbounds/0/foo", "1"),
      set(T, "/inbounds/0/platform",
          R"({"http_proxy": {"enabled": true, "server": "127.0.0.1", "server_port": 8080}})"),
      set(T, "/inbounds/0/platform", R"({"foo": 1})"),
      set(T, "/route/foo", "1"),
      set(T, "/route/rules/1/outbound", R"("direct")"),
      set(T, "/route/rules/2/outbound", R"("direct")"),
      set(T, "/route/rules/-", R"({"action": "reject", "protocol": "quic", "foo": 1})"),
      // Fields that only work together, or not at all, or not any more.
      set(T, "/outbounds/0/network_strategy", R"("fallback")"),
      set(T, "/outbounds/1",
          R"({"type": "direct", "tag": "direct", "bind_interface": "eth0", "network_strategy": "fallback"})"),
      set(T, "/outbounds/1",
          R"({"type": "direct", "tag": "direct", "tcp_fast_open": true, "network_strategy": "hybrid"})"),
      set(T, "/outbounds/1", R"({"type": "direct", "tag": "direct", "tcp_fast_open": true})"),
      set(T, "/inbounds/0/auto_redirect", "true"),
      set(K, "/inbounds/0/auto_redirect", "true"),
      set(T, "/inbounds/0/gso", "true"),
      set(T, "/inbounds/0/inet4_address", R"("172.19.0.1/30")"),
      set(T, "/inbounds/0/sniff", "true"),
      set(T, "/inbounds/0/include_uid_range", R"(["1000"])"),
      set(T, "/inbounds/0/include_uid_range", R"([":5"])"),
      set(T, "/inbounds/0/exclude_uid_range", R"(["5:x"])"),
      set(T, "/inbounds/0/route_address_set", R"(["geoip-cn"])"),
      set(T, "/route/override_android_vpn", "true"),
      set(K, "/route/default_network_strategy", R"("hybrid")"),
      set(K, "/route", R"({"final": "block", "default_network_strategy": "hybrid"})"),
      set(K, "/route",
          R"({"final": "block", "auto_detect_interface": true, "default_interface": "eth0", "default_network_strategy": "hybrid"})"),
      set(T, "/route/default_interface", R"("eth0")"),
      set(T, "/outbounds/1/proxy_protocol", "1"),
      set(T, "/outbounds/1/override_port", "53"),
      set(T, "/outbounds/-", R"({"type": "dns", "tag": "dns-out"})"),
      set(R, "/outbounds/0/tls/disable_sni", "true"),
      set(R, "/outbounds/0/tls/ech", R"({"enabled": true})"),
      set(T, "/outbounds/0/tls/ech", R"({"enabled": true})"),
      set(T, "/outbounds/0/tls/ech", R"({"enabled": true, "config": ["not a pem"]})"),
      set(T, "/outbounds/0/tls/ech", R"({"enabled": true, "pq_signature_schemes_enabled": true})"),
      set(T, "/outbounds/0/tls/certificate_path", R"("/nonexistent/ca.pem")"),
      set(T, "/outbounds/0/tls/certificate", R"(["not a pem"])"),
      set(R, "/outbounds/0/tls/reality/short_id", R"("0123456789abcdef01")"),
      set(R, "/outbounds/0/tls/reality/short_id", R"("abc")"),
      set(T, "/route/rules/3/geosite", R"(["cn"])"),
      set(T, "/route/rules/3/rule_set", R"(["geoip-cn"])"),
      set(T, "/route/rules/3/rule_set_ipcidr_match_source", "true"),
      set(T, "/route/rules/3",
          R"({"rule_set": "geoip-cn", "rule_set_ipcidr_match_source": true, "outbound": "direct"})"),
      set(T, "/route/rule_set", R"([{"type": "remote", "tag": "geoip-cn"}])"),
      set(T, "/route/rule_set", R"([{"type": "inline", "tag": "geoip-cn"}])"),
      // References to tags that do not exist: some fail `check`, others only `run`.
      set(T, "/route/final", R"("nope")"),
      set(T, "/dns/final", R"("nope")"),
      set(T, "/dns/servers/0/detour", R"("nope")"),
      set(T, "/route/rules/3/outbound", R"("nope")"),
      set(T, "/outbounds/0/detour", R"("nope")"),
      set(T, "/dns/servers/0/server", R"("dns.example")"),
      set(T, "/dns/servers/0/domain_resolver", R"("dns-direct")"),
      set(T, "/dns/servers/0",
          R"({"type": "https", "tag": "dns-remote", "server": "dns.example", "domain_resolver": "nope"})"),
      set(T, "/dns/servers/0/path", R"("/dns%zz")"),
      // Values read by their own parsers.
      set(T, "/outbounds/0/routing_mark", R"("0o17")"),
      set(T, "/outbounds/0/routing_mark", R"("1_000")"),
      set(T, "/outbounds/0/routing_mark", R"("0x_ff")"),
      set(T, "/outbounds/0/routing_mark", R"("08")"),
      set(T, "/outbounds/0/routing_mark", R"("4294967296")"),
      set(T, "/inbounds/0/include_uid_range", R"(["1000:2000", "0x10:0x20"])"),
      set(T, "/inbounds/0/exclude_uid_range", R"("5:")"),
      set(T, "/route/rules/3/port_range", R"([":", "1000:", ":2000"])"),
      set(T, "/route/rules/3/port_range", R"("+1:2")"),
      set(T, "/route/rules/3/network_type", R"("ethernet")"),
      set(T, "/route/rules/3/network_type", "[null]"),
      set(T, "/route/rules/0/domain", "[null]"),
      set(T, "/inbounds/0/address", R"([null, "172.19.0.1/30"])"),
      set(T, "/inbounds/0/address", R"(["172.19.0.1/30", 5, "x"])"),
      set(T, "/outbounds/0/network", R"(["tcp", 5])"),
      set(T, "/dns/client_subnet", R"("2001:db8::/32")"),
      set(T, "/dns/client_subnet", "5"),
      set(T, "/dns/fakeip", R"({"enabled": true, "inet4_range": "198.18.0.0"})"),
      set(T, "/dns/rules", R"([{"query_type": [1, "AAAA", 65535], "server": "dns-direct"}])"),
      set(T, "/dns/rules", R"([{"query_type": [70000], "server": "dns-direct"}])"),
      set(T, "/dns/rules",
          R"([{"domain": "example.org", "action": "predefined", "rcode": "NXDOMAIN"}])"),
      set(T, "/dns/rules",
          R"([{"domain": "example.org", "action": "predefined", "rcode": "NOPE"}])"),
      set(T, "/dns/rules",
          R"([{"domain": "example.org", "action": "predefined", "answer": ["garbage"]}])"),
      set(T, "/dns/rules",
          R"([{"domain": "example.org", "action": "route-options", "rewrite_ttl": 0}])"),
      set(T, "/dns/rules",
          R"([{"domain": "example.org", "action": "route-options", "strategy": "as_is"}])"),
      set(T, "/dns/rules",
          R"([{"type": "logical", "mode": "and", "rules": [{"ip_cidr": "x"}], "server": "dns-direct"}])"),
      set(T, "/dns/rules",
          R"([{"rule_set": "x", "rule_set_ipcidr_match_source": true, "server": "dns-direct"}])"),
      // Route and dial options that only go together.
      set(T, "/outbounds/1",
          R"({"type": "direct", "tag": "direct", "tcp_fast_open": true, "network_type": ["wifi"]})"),
      set(T, "/outbounds/1",
          R"({"type": "direct", "tag": "direct", "tcp_fast_open": true, "network_type": ["wifi"], "fallback_delay": "1s"})"),
      set(T, "/route/rules/-",
          R"({"action": "route-options", "network_strategy": "default", "protocol": "quic"})"),
      set(T, "/route/rules/-",
          R"({"action": "route-options", "udp_timeout": "0s", "protocol": "quic"})"),
      set(T, "/route/rules/-",
          R"({"action": "route-options", "override_port": 53, "protocol": "quic", "foo": 1})"),
      set(T, "/route/rules/-",
          R"({"action": "resolve", "client_subnet": "bad", "protocol": "quic"})"),
      set(T, "/route/rules/-",
          R"({"action": "direct", "bind_interface": "eth0", "network_strategy": "hybrid", "protocol": "quic"})"),
      set(T, "/route/rules/-",
          R"({"action": "reject", "method": "default", "no_drop": true, "protocol": "quic"})"),
      set(T, "/route/rules/-", R"({"domain_regex": "(", "outbound": "direct"})"),
      set(T, "/outbounds/0/tls", R"({"enabled": true, "insecure": true, "server_name": ""})"),
      set(T, "/outbounds/0/multiplex",
          R"({"enabled": true, "brutal": {"enabled": true, "up_mbps": 1, "down_mbps": 0}})"),
      set(T, "/outbounds/0/multiplex", R"({"enabled": false, "protocol": "bogus"})"),
      set(T, "/outbounds/0/tls/certificate", kCertificate),
      set(T, "/outbounds/0/tls/ech",
          std::string(R"({"enabled": true, "config": )") + kEchConfig + "}"),
      set(T, "/outbounds/0/tls/ech", R"({"enabled": true, "config_path": "/nonexistent/ech.pem"})"),
      // DNS servers of other types, and untyped ones as older versions wrote them.
      set(T, "/dns/servers/-", R"({"type": "tls", "tag": "t", "server": "dns.example"})"),
      set(T, "/dns/servers/-",
          R"({"type": "tls", "tag": "t", "server": "dns.example", "detour": "proxy"})"),
      set(T, "/dns/servers/-",
          R"({"type": "udp", "tag": "u", "server": "192.0.2.53", "server_port": 5353})"),
      set(T, "/dns/servers/-", R"({"type": "fakeip", "tag": "f", "inet4_range": "198.18.0.0/15"})"),
      set(T, "/dns/servers/-", R"({"type": "fakeip", "tag": "f", "inet4_range": "198.18.0.0"})"),
      set(T, "/dns/servers", R"([{"type": "fakeip", "tag": "f"}])"),
      set(T, "/dns/servers/-", R"({"tag": "legacy", "address": "local"})"),
      set(T, "/dns/servers/-", R"({"tag": "legacy", "address": "tls://dns.example"})"),
      set(T, "/dns/servers/-",
          R"({"tag": "legacy", "address": "tls://dns.example", "address_resolver": "dns-direct"})"),
      set(T, "/dns/servers/-",
          R"({"tag": "legacy", "address": "tls://dns.example", "address_resolver": "nope"})"),
      set(T, "/dns/servers/-", R"({"tag": "legacy", "address": "rcode://refused"})"),
      set(T, "/dns/servers/-", R"({"tag": "legacy", "address": "rcode://bogus"})"),
      set(T, "/dns/servers/-", R"({"tag": "legacy", "address": "xyz://192.0.2.53"})"),
      set(T, "/dns/servers/-", R"({"tag": "legacy", "address": "192.0.2.53:53"})"),
      // Rule sets, endpoints, services and NTP next to what the client writes.
      set(T, "/route/rule_set", R"([{"type": "local", "tag": "x", "path": "/nonexistent/x.srs"}])"),
      set(T, "/route/rule_set", R"([{"type": "remote", "url": "https://rules.example/x.srs"}])"),
      set(T, "/route/rule_set", R"([{"type": "web", "tag": "x"}])"),
      set(T, "/route/rule_set",
          R"([{"type": "remote", "tag": "x", "url": "https://rules.example/x.srs"}, {"type": "remote", "tag": "x", "url": "https://rules.example/y.srs"}])"),
      set(T, "/route/rule_set", R"([{"tag": "x", "rules": [{"domain": ""}]}])"),
      set(T, "/endpoints", R"([{"type": "bogus", "tag": "e"}])"),
      set(T, "/services", R"([{"type": "bogus"}])"),
      set(T, "/ntp", R"({"foo": 1})"),
      set(T, "/ntp", R"({"enabled": true, "server": "time.example", "domain_resolver": "nope"})"),
      set(T, "/experimental", R"({"cache_file": {"enabled": "yes"}})"),
      set(T, "/outbounds/-", R"({"type": "shadowsocksr", "tag": "ssr"})"),
      set(T, "/inbounds/0/type", R"("mixed")"),
      // Not a document, or not JSON.
      whole(""),
      whole("null"),
      whole("[]"),
      whole("{}"),
      whole("{\"log\": {}}\n{\"log\": 5}"),
      text(T, R"("log": {)", R"("log": {,)"),
      text(T, R"("timestamp": true)", R"("timestamp": true,)"),
      text(T, R"("172.19.0.1/30")", R"("172.19.0.1/30",)"),
      text(T, R"("timestamp": true)", R"("timestamp": true,,)"),
      text(T, R"("172.19.0.1/30")", R"(,"172.19.0.1/30")"),
      text(T, R"("level": "info")", R"(// a comment
    "level": "info")"),
      text(T, R"("level": "info")", R"("level": 'info')"),
  };
}

// Documents on which the stand-in knowingly differs from this sing-box, with the reason (the
// stand-in's README, "Differences from sing-box", says the same).
const std::map<std::string, std::string>& known_differences() {
  // Built once on first use. Each key must be exactly a name_of() of a table entry; the test fails
  // for a key not in the table. For each listed document the verdicts are expected to differ, so
  // an entry fails once both programs agree on it.
  static const std::map<std::string, std::string> differences = {
      {"tunnel /outbounds/0/transport = {\"type\": \"quic\"}",
       "the sing-box built for these tests lacks with_quic; release builds have it"},
      {"tunnel /route/rules/- = {\"domain_regex\": \"(\", \"outbound\": \"direct\"}",
       "regular expressions are not compiled"},
      {"tunnel /dns/rules = [{\"domain\": \"example.org\", \"action\": \"predefined\", "
       "\"answer\": [\"garbage\"]}]",
       "DNS records of a predefined answer are not parsed"},
      {"tunnel /route/rule_set = [{\"tag\": \"x\", \"rules\": [{\"domain\": \"\"}]}]",
       "the rules of an inline rule-set are not checked"},
      {"tunnel /experimental = {\"cache_file\": {\"enabled\": \"yes\"}}",
       "experimental options are not checked"},
      {"tunnel /inbounds/0/type = \"mixed\"", "only tun inbounds are checked key by key"},
  };
  // Returns a reference to the static map, so the two lookups in the test read the same map.
  return differences;
}

// Turns the base named by m into the mutated text. Edit::whole returns its text unchanged, and
// Edit::text edits the raw string. The other edits go through nlohmann::json and dump again, so
// these documents come out with 2-space indentation and keys sorted by the default std::map
// object.
std::string mutated(const std::map<Base, std::string>& bases, const Mutation& m) {
  if (m.edit == Edit::whole) return m.what;
  const std::string& base = bases.at(m.base);
  // Text edits skip parsing on purpose. A parse and dump could not keep duplicate keys, comments,
  // single quotes or stray commas, which are exactly what several table rows test.
  if (m.edit == Edit::text) {
    const std::size_t at = base.find(m.where);
    // A missing fragment still returns a document, so every later index stays lined up with the
    // table.
    if (at == std::string::npos) {
      ADD_FAILURE() << name_of(m) << ": the text is not in the document";
      return base;
    }
    // Copies base before replace(), because base is a reference into the caller's map. Example:
    // replacing `"timestamp": true` with `"timestamp": true,` leaves a trailing comma in the copy
    // only.
    return std::string(base).replace(at, m.where.size(), m.what);
  }
  // Throws if a base is not valid JSON, for instance the empty text built() returns after a build
  // failure.
  json document = json::parse(base);
  const json::json_pointer pointer(m.where);
  // A set whose parent is absent records a failure, but the assignment below still goes ahead.
  if (m.edit == Edit::set && !document.contains(pointer.parent_pointer())) {
    ADD_FAILURE() << name_of(m) << ": no parent in the document";
  }
  // erase and rename need the member itself; on failure the unchanged base is judged, keeping the
  // index lined up.
  if (m.edit != Edit::set && !document.contains(pointer)) {
    ADD_FAILURE() << name_of(m) << ": no such member in the document";
    return base;
  }
  switch (m.edit) {
    case Edit::set:
      // `what` is parsed as JSON, so string values need their own quotes, as in R"("")". With "-"
      // as the last token, nlohmann appends to the array instead of replacing an element.
      document[pointer] = json::parse(m.what);
      break;
    case Edit::erase: {
      // pointer.back() is the last token as text. Array members need it as a number, so
      // "/outbounds/2" erases index 2 and later elements move down one place.
      json& parent = document[pointer.parent_pointer()];
      if (parent.is_array()) {
        parent.erase(std::stoul(pointer.back()));
      } else {
        parent.erase(pointer.back());
      }
      break;
    }
    case Edit::rename: {
      json& parent = document[pointer.parent_pointer()];
      // Copy first, then erase the old key. The new key must differ from the old one; otherwise
      // the erase removes the value just copied. The table's renames change only letter case. The
      // renamed member also moves to its sorted place in the output.
      parent[m.what] = parent[pointer.back()];
      parent.erase(pointer.back());
      break;
    }
    default:
      break;
  }
  // Every parsed document, including those whose edit failed, is written in this one format before
  // it is judged.
  return document.dump(2);
}

// Builds three bases, applies each table row to its base, judges all documents with both programs,
// and compares verdicts row by row, expecting a mismatch only for rows in known_differences().
TEST_F(StandinAgreement, MutatedDocumentsGetTheSameVerdicts) {
  const auto settings = kv::testing::split_tunnel_variants();
  const std::string key = kv::testing::kLinkRealityKey;
  // Both link bases go through built(), so the text edits in the table match the builder's exact
  // output for these two links and settings.
  const std::map<Base, std::string> bases = {
      {Base::tunnel,
       built(std::string("vless://") + kv::testing::kLinkUuid +
                 "@vpn.example.net:443?security=tls&sni=vpn.example.net&fp=chrome&type=ws"
                 "&path=%2Fws&host=vpn.example.net#name",
             settings[1])},
      {Base::reality,
       built(std::string("vless://") + kv::testing::kLinkUuid +
                 "@203.0.113.10:443?security=reality&sni=www.example.com&fp=chrome&pbk=" + key +
                 "&sid=ab12&type=grpc&serviceName=svc#name",
             settings[2])},
      {Base::kill, kv::engine::build_kill_switch_config()},
  };
  // table is read twice, once to build documents and once to compare, and the same order keeps
  // results[i] tied to table[i].
  const auto table = mutations();
  std::vector<std::string> documents;
  std::set<std::string> names;
  for (const auto& m : table) {
    // A duplicate is reported but its document is still added, so the indexes stay aligned.
    EXPECT_TRUE(names.insert(name_of(m)).second) << "listed twice: " << name_of(m);
    documents.push_back(mutated(bases, m));
  }
  // Catches a known difference whose key no longer matches any name_of, for example after a table
  // row changed its value text.
  for (const auto& [name, reason] : known_differences()) {
    EXPECT_TRUE(names.contains(name)) << "a known difference that is not in the table: " << name;
  }

  // Judges every mutated document, including ones whose edit failed and returned the base
  // unchanged.
  const auto results = judge_all(documents);
  RecordProperty("documents", static_cast<int>(documents.size()));
  RecordProperty("refused_by_sing_box", count_refused(results));
  // Goes by table index, because names may repeat after a reported duplicate.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string name = name_of(table[i]);
    const auto known = known_differences().find(name);
    // Rows not listed must agree exactly, both in exit status and in first message.
    if (known == known_differences().end()) {
      EXPECT_EQ(results[i].standin, results[i].real)
          << name << "\n  stand-in: " << describe(results[i].standin)
          << "\n  sing-box: " << describe(results[i].real);
    } else {
      // A listed row must still disagree, so the entry fails once both programs agree on that
      // document.
      EXPECT_NE(results[i].standin, results[i].real)
          << name << ": listed as a known difference (" << known->second << "), but both say "
          << describe(results[i].real);
    }
  }
}

}  // namespace
