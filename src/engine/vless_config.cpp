#include "engine/vless_config.h"

#include <nlohmann/json.hpp>

#include "util/form_urlencoded.h"
#include "util/json_strict.h"
#include "util/unicode_space.h"
#include "util/url.h"

namespace kv::engine {
namespace {

using json = nlohmann::json;  // keys kept in byte order, as the document needs

constexpr std::string_view kScheme = "vless://";
constexpr std::uint16_t kDefaultPort = 443;

// Read-only view over the query map, which it references and does not copy, so the map must
// outlive it. get() treats a parameter given empty as present; non_empty() treats it as absent.
class Params {
 public:
  explicit Params(const QueryMap& map) : map_(map) {}
  const std::string* get(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool present(std::string_view name) const { return get(name) != nullptr; }
  const std::string* non_empty(std::string_view name) const {
    const std::string* v = get(name);
    return v != nullptr && !v->empty() ? v : nullptr;
  }
  bool equals(std::string_view name, std::string_view value) const {
    const std::string* v = get(name);
    return v != nullptr && *v == value;
  }

 private:
  const QueryMap& map_;
};

// A dotted-decimal IPv4 address as sing-box reads one: four parts 0-255, no leading zeros.
bool is_ipv4_literal(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = host.find('.', pos);
    std::string_view part = host.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts == 4;
}

// Connections to the VPN server itself go direct. sing-box reads `ip_cidr` strictly as IP
// prefixes, so a server given by name is matched by a `domain` rule instead.
json server_rule(const std::string& host) {
  if (is_ipv4_literal(host)) return {{"ip_cidr", {host + "/32"}}, {"outbound", "direct"}};
  // A bracketed host is taken to be an IPv6 literal: "[2001:db8::1]" becomes the prefix
  // "2001:db8::1/128".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return {{"ip_cidr", {host.substr(1, host.size() - 2) + "/128"}}, {"outbound", "direct"}};
  }
  return {{"domain", {host}}, {"outbound", "direct"}};
}

json tls_object(const Params& p, const std::string& host, bool reality) {
  json tls = {{"enabled", true}};
  // get rather than non_empty: an sni given empty still wins over peer and sets an empty server
  // name. The URI host is used only when neither parameter is present.
  if (const std::string* sni = p.get("sni")) {
    tls["server_name"] = *sni;
  } else if (const std::string* peer = p.get("peer")) {
    tls["server_name"] = *peer;
  } else {
    tls["server_name"] = host;
  }
  if (const std::string* fp = p.non_empty("fp")) {
    tls["utls"] = {{"enabled", true}, {"fingerprint", *fp}};
  }
  if (const std::string* alpn = p.non_empty("alpn")) tls["alpn"] = split_alpn_list(*alpn);
  if (reality) {
    json r = {{"enabled", true}};
    if (const std::string* pbk = p.non_empty("pbk")) r["public_key"] = *pbk;
    if (const std::string* sid = p.non_empty("sid")) r["short_id"] = *sid;
    tls["reality"] = std::move(r);
  }
  // Only the exact value "1" turns verification off; "true" or "yes" leave it on.
  if (p.equals("insecure", "1") || p.equals("allowInsecure", "1")) tls["insecure"] = true;
  return tls;
}

std::optional<json> transport_object(const Params& p, const QueryMap& query) {
  const std::string* type = p.get("type");
  // With no type, or an unknown one such as "kcp", there is no transport object, so the outbound
  // uses plain TCP.
  if (type == nullptr) return std::nullopt;
  json t;
  if (*type == "ws") {
    if (const std::string* host = p.get("host")) t["headers"] = {{"Host", *host}};
    if (const std::string* path = p.get("path")) t["path"] = *path;
  } else if (*type == "grpc") {
    if (auto name = service_name_param(query)) t["service_name"] = *name;
  } else if (*type == "http" || *type == "httpupgrade") {
    // sing-box's HTTP transport takes a list of hosts, its HTTP-upgrade transport one host.
    if (const std::string* host = p.get("host")) {
      t["host"] = *type == "http" ? json::array({*host}) : json(*host);
    }
    if (const std::string* path = p.get("path")) t["path"] = *path;
  } else {
    return std::nullopt;
  }
  t["type"] = *type;
  return t;
}

json route_object(const std::string& host, const records::SplitTunnelSettings& split,
                  platform::ProcessNameRule process_names) {
  std::vector<std::string> processes;
  // Entries the platform rule cannot normalize are dropped. A disabled list counts as empty even
  // when it holds entries.
  if (split.split_tunnel_enabled) {
    for (const std::string& entry : split.split_tunnel_processes) {
      if (auto name = platform::normalize_process_name(entry, process_names))
        processes.push_back(std::move(*name));
    }
  }
  // The rule order matters because the rules are checked in sequence. The server rule comes first
  // so the tunnel's own connection never goes through the proxy. The process rule comes before the
  // private-address rule, so a listed process reaching a LAN address follows its process rule.
  const bool include = split.split_tunnel_mode == records::SplitTunnelMode::include;
  json rules = json::array();
  rules.push_back(server_rule(host));
  rules.push_back({{"action", "sniff"}});
  rules.push_back({{"action", "hijack-dns"}, {"protocol", "dns"}});
  json route = {{"auto_detect_interface", true}, {"default_domain_resolver", "dns-direct"}};
  if (!processes.empty()) {
    rules.push_back({{"outbound", include ? "proxy" : "direct"}, {"process_name", processes}});
    route["find_process"] = true;
  }
  rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  // In include mode with ["a.exe"], a.exe goes to the proxy and everything else goes direct. In
  // exclude mode, a.exe goes direct and everything else to the proxy. In include mode with an
  // empty list, all traffic goes to the proxy.
  route["final"] = !processes.empty() && include ? "direct" : "proxy";
  route["rules"] = std::move(rules);
  return route;
}

json fixed_dns() {
  json remote = {{"detour", "proxy"},  {"path", "/dns-query"}, {"server", kRemoteDnsServer},
                 {"server_port", 443}, {"tag", "dns-remote"},  {"type", "https"}};
  // No detour: a local server dials directly, and sing-box refuses a detour to a bare direct
  // outbound.
  json local = {{"tag", "dns-direct"}, {"type", "local"}};
  // Names are resolved through the tunnel by default. "dns-direct" is the route's
  // default_domain_resolver, which resolves names that sing-box itself dials, such as the
  // server's.
  return {{"final", "dns-remote"},
          {"servers", json::array({remote, local})},
          {"strategy", "prefer_ipv4"}};
}

}  // namespace

std::vector<std::string> split_alpn_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The `<=` lets a text ending in a comma, or an empty text, run one more pass over an empty
  // part, which is then dropped. For example, " h2, ,http/1.1," gives ["h2", "http/1.1"].
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim_unicode_white_space(text.substr(pos, comma - pos));
    if (!part.empty()) out.emplace_back(part);
    pos = comma + 1;
  }
  return out;
}

std::optional<std::string> service_name_param(const QueryMap& query) {
  if (auto it = query.find("serviceName"); it != query.end()) return it->second;
  if (auto it = query.find("service_name"); it != query.end()) return it->second;
  return std::nullopt;
}

Result<std::string> build_vless_config(std::string_view uri, const records::VpnSettings& settings,
                                       platform::ProcessNameRule process_names) {
  if (!uri.starts_with(kScheme)) return fail("Unsupported connection URI (expected vless://)");
  auto url = url::parse_url(uri);
  if (!url) return fail("Invalid vless URI: " + url.error());
  if (url->username.empty()) return fail("Missing UUID in vless URI");
  if (!url->host || url->host->empty()) return fail("Missing host in vless URI");
  const std::string& host = *url->host;

  // A URI without a query string gives an empty map, so every parameter counts as absent.
  const QueryMap query = url->query ? url::query_map(*url->query) : QueryMap{};
  const Params p(query);
  const bool reality = p.equals("security", "reality");

  json outbound = {{"type", "vless"},
                   {"tag", "proxy"},
                   {"server", host},
                   {"server_port", url->port.value_or(kDefaultPort)},
                   {"uuid", url->username}};
  // An explicit flow always wins. Otherwise only REALITY gets the vision flow, and plain TLS or no
  // security get no flow.
  if (const std::string* flow = p.non_empty("flow")) {
    outbound["flow"] = *flow;
  } else if (reality) {
    outbound["flow"] = "xtls-rprx-vision";
  }
  const std::string* encoding = p.non_empty("packetEncoding");
  // packetEncoding given empty counts as absent, so the default "xudp" is used.
  outbound["packet_encoding"] = encoding != nullptr ? *encoding : std::string("xudp");
  // TLS is added only for security=reality or security=tls; any other value, or none, leaves the
  // outbound unencrypted at this layer.
  if (reality || p.equals("security", "tls")) outbound["tls"] = tls_object(p, host, reality);
  if (auto transport = transport_object(p, query)) outbound["transport"] = std::move(*transport);

  json tun = {{"address", {"172.19.0.1/30"}}, {"auto_route", true}, {"stack", "mixed"},
              {"strict_route", false},        {"tag", "tun-in"},    {"type", "tun"}};
  json doc = {
      {"dns", fixed_dns()},
      {"inbounds", json::array({tun})},
      {"log", {{"level", "info"}, {"timestamp", true}}},
      {"outbounds", json::array({outbound,
                                 {{"tag", "direct"}, {"type", "direct"}},
                                 {{"tag", "block"}, {"type", "block"}}})},
      {"route", route_object(host, settings.split_tunnel, process_names)},
  };
  // Keys come out sorted because json is the std::map-backed type, so equal inputs give byte-equal
  // text.
  return kv::json::dump_pretty(doc);
}

Result<std::string> vpn_build_config_preview(std::string_view connection_uri,
                                             records::VpnSettingsState& state,
                                             platform::ProcessNameRule process_names) {
  // Reads the settings at call time, so the preview matches what a connect made now would produce.
  return build_vless_config(connection_uri, records::current_settings(state), process_names);
}

}  // namespace kv::engine
