#include "config_check.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "go_text.h"

namespace standin {
namespace {

using Kind = Node::Kind;

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// --- What the decoder accepts ------------------------------------------------------------

enum class Shape {
  String,
  Bool,
  Integer,
  Duration,
  DomainStrategy,
  Mark,        // number or string
  UdpTimeout,  // seconds as a number, or a duration string
  Prefix,
  Addr,
  List,  // one value or an array of them
  Array,
  Object,
  AnyObject,  // an object whose content is not looked at
  Resolver,   // server tag, or an object
  Headers,    // name -> one value or array
  Inbound,
  Outbound,
  DnsServer,
  Transport,
  Rule,
  NetworkList,  // one value or an array of "tcp" and "udp"
};

struct Type;
struct Field {
  std::string_view name;
  const Type* type;
};

struct Type {
  Shape shape = Shape::AnyObject;
  std::string go;  // the Go type named in "cannot unmarshal ... into Go value of type X"
  bool is_signed = false;
  int bits = 0;
  const Type* elem = nullptr;
  std::vector<Field> fields;
  bool loose = false;     // unknown keys are ignored instead of rejected
  bool reencode = false;  // decoded from what badjson hands on (see reencoded())
};

Type leaf(Shape shape, std::string go) {
  Type type;
  type.shape = shape;
  type.go = std::move(go);
  return type;
}
Type integer(std::string go, bool is_signed, int bits) {
  Type type = leaf(Shape::Integer, std::move(go));
  type.is_signed = is_signed;
  type.bits = bits;
  return type;
}
Type list_of(const Type& elem) {
  Type type = leaf(Shape::List, elem.go);
  type.elem = &elem;
  return type;
}
Type array_of(const Type& elem, std::string go) {
  Type type = leaf(Shape::Array, std::move(go));
  type.elem = &elem;
  return type;
}
Type object(std::string go, std::vector<Field> fields, bool loose = false) {
  Type type = leaf(Shape::Object, std::move(go));
  type.fields = std::move(fields);
  type.loose = loose;
  return type;
}
Type loose_object(Shape shape, std::string go, std::vector<Field> fields) {
  Type type = object(std::move(go), std::move(fields), true);
  type.shape = shape;
  return type;
}
Type reencoding(Type type) {
  type.reencode = true;
  return type;
}
std::vector<Field> join(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every object the client writes, key by key. Other objects are accepted unchecked.
struct Schema {
  // Objects taken as they are; a map keeps their addresses put. Declared first: the members
  // below refer to it while they are initialised.
  std::map<std::string, Type> unchecked_;

  Type str = leaf(Shape::String, "string");
  Type boolean = leaf(Shape::Bool, "bool");
  Type u8 = integer("uint8", false, 8);
  Type u16 = integer("uint16", false, 16);
  Type u32 = integer("uint32", false, 32);
  Type i32 = integer("int32", true, 32);
  Type int_ = integer("int", true, 64);
  Type duration = leaf(Shape::Duration, "string");
  Type strategy = leaf(Shape::DomainStrategy, "string");
  Type mark = leaf(Shape::Mark, "option.FwMark");
  Type udp_timeout = leaf(Shape::UdpTimeout, "option.UDPTimeoutCompat");
  Type prefix = leaf(Shape::Prefix, "netip.Prefix");
  Type addr = leaf(Shape::Addr, "netip.Addr");
  Type strs = list_of(str);
  Type ports = list_of(u16);
  Type u32s = list_of(u32);
  Type ints = list_of(int_);
  Type i32s = list_of(i32);
  Type prefixes = list_of(prefix);
  Type addrs = list_of(addr);
  Type headers = leaf(Shape::Headers, "badoption.HTTPHeader");
  Type resolver = loose_object(Shape::Resolver, "option.DomainResolveOptions",
                               {{"server", &str},
                                {"strategy", &strategy},
                                {"disable_cache", &boolean},
                                {"rewrite_ttl", &u32},
                                {"client_subnet", &str}});

  std::vector<Field> dial = {
      {"detour", &str},
      {"bind_interface", &str},
      {"inet4_bind_address", &addr},
      {"inet6_bind_address", &addr},
      {"protect_path", &str},
      {"routing_mark", &mark},
      {"reuse_addr", &boolean},
      {"netns", &str},
      {"connect_timeout", &duration},
      {"tcp_fast_open", &boolean},
      {"tcp_multi_path", &boolean},
      {"udp_fragment", &boolean},
      {"domain_resolver", &resolver},
      {"network_strategy", &str},
      {"network_type", &strs},
      {"fallback_network_type", &strs},
      {"fallback_delay", &duration},
      {"domain_strategy", &strategy},
  };

  Type log =
      object("option.LogOptions",
             {{"disabled", &boolean}, {"level", &str}, {"output", &str}, {"timestamp", &boolean}});

  Type ech = object("option.OutboundECHOptions", {{"enabled", &boolean},
                                                  {"config", &strs},
                                                  {"config_path", &str},
                                                  {"pq_signature_schemes_enabled", &boolean},
                                                  {"dynamic_record_sizing_disabled", &boolean}});
  Type utls = object("option.OutboundUTLSOptions", {{"enabled", &boolean}, {"fingerprint", &str}});
  Type reality = object("option.OutboundRealityOptions",
                        {{"enabled", &boolean}, {"public_key", &str}, {"short_id", &str}});
  Type tls = object("option.OutboundTLSOptions", {{"enabled", &boolean},
                                                  {"disable_sni", &boolean},
                                                  {"insecure", &boolean},
                                                  {"server_name", &str},
                                                  {"alpn", &strs},
                                                  {"min_version", &str},
                                                  {"max_version", &str},
                                                  {"cipher_suites", &strs},
                                                  {"certificate", &strs},
                                                  {"certificate_path", &str},
                                                  {"fragment", &boolean},
                                                  {"record_fragment", &boolean},
                                                  {"fragment_fallback_delay", &duration},
                                                  {"ech", &ech},
                                                  {"utls", &utls},
                                                  {"reality", &reality}});

  Type dns_local = object("option.LocalDNSServerOptions", dial);
  Type dns_https = object("option.RemoteHTTPSDNSServerOptions", join({{"server", &str},
                                                                      {"server_port", &u16},
                                                                      {"path", &str},
                                                                      {"method", &str},
                                                                      {"headers", &headers},
                                                                      {"tls", &tls}},
                                                                     dial));
  Type dns_legacy = object("option.LegacyDNSServerOptions", {{"address", &str},
                                                             {"address_resolver", &str},
                                                             {"address_strategy", &strategy},
                                                             {"address_fallback_delay", &duration},
                                                             {"strategy", &strategy},
                                                             {"detour", &str},
                                                             {"client_subnet", &str}});
  Type dns_server = leaf(Shape::DnsServer, "option._DNSServerOptions");
  Type dns_servers = array_of(dns_server, "[]option.DNSServerOptions");
  Type dns_rules = array_of(any("option.DNSRule"), "[]option.DNSRule");
  Type dns =
      reencoding(object("option.DNSOptions", {{"servers", &dns_servers},
                                              {"rules", &dns_rules},
                                              {"final", &str},
                                              {"reverse_mapping", &boolean},
                                              {"strategy", &strategy},
                                              {"disable_cache", &boolean},
                                              {"disable_expire", &boolean},
                                              {"independent_cache", &boolean},
                                              {"cache_capacity", &u32},
                                              {"client_subnet", &str},
                                              {"fakeip", &any("option.LegacyDNSFakeIPOptions")}}));

  Type tun =
      object("option.TunInboundOptions", {{"interface_name", &str},
                                          {"mtu", &u32},
                                          {"address", &prefixes},
                                          {"auto_route", &boolean},
                                          {"strict_route", &boolean},
                                          {"stack", &str},
                                          {"iproute2_table_index", &int_},
                                          {"iproute2_rule_index", &int_},
                                          {"auto_redirect", &boolean},
                                          {"auto_redirect_input_mark", &mark},
                                          {"auto_redirect_output_mark", &mark},
                                          {"auto_redirect_iproute2_fallback_rule_index", &int_},
                                          {"loopback_address", &addrs},
                                          {"route_address", &prefixes},
                                          {"route_address_set", &strs},
                                          {"route_exclude_address", &prefixes},
                                          {"route_exclude_address_set", &strs},
                                          {"include_interface", &strs},
                                          {"exclude_interface", &strs},
                                          {"include_uid", &u32s},
                                          {"include_uid_range", &strs},
                                          {"exclude_uid", &u32s},
                                          {"exclude_uid_range", &strs},
                                          {"include_android_user", &ints},
                                          {"include_package", &strs},
                                          {"exclude_package", &strs},
                                          {"udp_timeout", &udp_timeout},
                                          {"platform", &any("option.TunPlatformOptions")},
                                          {"sniff", &boolean},
                                          {"sniff_override_destination", &boolean},
                                          {"sniff_timeout", &duration},
                                          {"domain_strategy", &strategy},
                                          {"udp_disable_domain_unmapping", &boolean},
                                          {"detour", &str},
                                          {"gso", &boolean},
                                          {"endpoint_independent_nat", &boolean},
                                          {"inet4_address", &prefixes},
                                          {"inet6_address", &prefixes},
                                          {"inet4_route_address", &prefixes},
                                          {"inet6_route_address", &prefixes},
                                          {"inet4_route_exclude_address", &prefixes},
                                          {"inet6_route_exclude_address", &prefixes}});
  Type inbound = leaf(Shape::Inbound, "option._Inbound");
  Type inbounds = array_of(inbound, "[]option.Inbound");

  Type ws = object("option.V2RayWebsocketOptions", {{"path", &str},
                                                    {"headers", &headers},
                                                    {"max_early_data", &u32},
                                                    {"early_data_header_name", &str}});
  Type grpc = object("option.V2RayGRPCOptions", {{"service_name", &str},
                                                 {"idle_timeout", &duration},
                                                 {"ping_timeout", &duration},
                                                 {"permit_without_stream", &boolean}});
  Type http = object("option.V2RayHTTPOptions", {{"host", &strs},
                                                 {"path", &str},
                                                 {"method", &str},
                                                 {"headers", &headers},
                                                 {"idle_timeout", &duration},
                                                 {"ping_timeout", &duration}});
  Type httpupgrade = object("option.V2RayHTTPUpgradeOptions",
                            {{"host", &str}, {"path", &str}, {"headers", &headers}});
  Type quic = object("option.V2RayQUICOptions", {});
  Type transport = leaf(Shape::Transport, "option._V2RayTransportOptions");

  Type multiplex =
      object("option.OutboundMultiplexOptions", {{"enabled", &boolean},
                                                 {"protocol", &str},
                                                 {"max_connections", &int_},
                                                 {"min_streams", &int_},
                                                 {"max_streams", &int_},
                                                 {"padding", &boolean},
                                                 {"brutal", &any("option.BrutalOptions")}});
  Type networks = leaf(Shape::NetworkList, "string");
  Type vless = object("option.VLESSOutboundOptions", join({{"server", &str},
                                                           {"server_port", &u16},
                                                           {"uuid", &str},
                                                           {"flow", &str},
                                                           {"network", &networks},
                                                           {"tls", &tls},
                                                           {"multiplex", &multiplex},
                                                           {"transport", &transport},
                                                           {"packet_encoding", &str}},
                                                          dial));
  Type direct = object(
      "option.DirectOutboundOptions",
      join(dial, {{"override_address", &str}, {"override_port", &u16}, {"proxy_protocol", &u8}}));
  Type block = object("option.StubOptions", {});
  Type outbound = leaf(Shape::Outbound, "option._Outbound");
  Type outbounds = array_of(outbound, "[]option.Outbound");

  std::vector<Field> rule_items = {
      {"ip_version", &int_},
      {"clash_mode", &str},
      {"inbound", &strs},
      {"network", &strs},
      {"auth_user", &strs},
      {"protocol", &strs},
      {"client", &strs},
      {"domain", &strs},
      {"domain_suffix", &strs},
      {"domain_keyword", &strs},
      {"domain_regex", &strs},
      {"geosite", &strs},
      {"geoip", &strs},
      {"source_geoip", &strs},
      {"ip_cidr", &strs},
      {"source_ip_cidr", &strs},
      {"port_range", &strs},
      {"source_port_range", &strs},
      {"process_name", &strs},
      {"process_path", &strs},
      {"process_path_regex", &strs},
      {"package_name", &strs},
      {"user", &strs},
      {"network_type", &strs},
      {"wifi_ssid", &strs},
      {"wifi_bssid", &strs},
      {"rule_set", &strs},
      {"port", &ports},
      {"source_port", &ports},
      {"user_id", &i32s},
      {"ip_is_private", &boolean},
      {"source_ip_is_private", &boolean},
      {"network_is_expensive", &boolean},
      {"network_is_constrained", &boolean},
      {"rule_set_ip_cidr_match_source", &boolean},
      {"rule_set_ipcidr_match_source", &boolean},
      {"invert", &boolean},
  };
  Type rule = leaf(Shape::Rule, "option._Rule");
  Type rules = array_of(rule, "[]option.Rule");
  std::vector<Field> logical_items = {{"mode", &str}, {"rules", &rules}, {"invert", &boolean}};

  std::vector<Field> route_options = {
      {"override_address", &str},
      {"override_port", &u16},
      {"network_strategy", &str},
      {"fallback_delay", &u32},
      {"udp_disable_domain_unmapping", &boolean},
      {"udp_connect", &boolean},
      {"udp_timeout", &duration},
      {"tls_fragment", &boolean},
      {"tls_fragment_fallback_delay", &duration},
      {"tls_record_fragment", &boolean},
  };
  Type action_route =
      object("option.RouteActionOptions", join({{"outbound", &str}}, route_options));
  Type action_route_options = object("option.RouteOptionsActionOptions", route_options, true);
  Type action_direct = object("option.DirectActionOptions", dial, true);
  Type action_reject =
      object("option.RejectActionOptions", {{"method", &str}, {"no_drop", &boolean}}, true);
  Type action_hijack = object("option._RuleAction", {{"action", &str}});
  Type action_sniff =
      object("option.RouteActionSniff", {{"sniffer", &strs}, {"timeout", &duration}});
  Type action_resolve = object("option.RouteActionResolve", {{"server", &str},
                                                             {"strategy", &strategy},
                                                             {"disable_cache", &boolean},
                                                             {"rewrite_ttl", &u32},
                                                             {"client_subnet", &str}});

  Type rule_sets = array_of(any("option.RuleSet"), "[]option.RuleSet");
  Type route = object("option.RouteOptions", {{"geoip", &any("option.GeoIPOptions")},
                                              {"geosite", &any("option.GeositeOptions")},
                                              {"rules", &rules},
                                              {"rule_set", &rule_sets},
                                              {"final", &str},
                                              {"find_process", &boolean},
                                              {"auto_detect_interface", &boolean},
                                              {"override_android_vpn", &boolean},
                                              {"default_interface", &str},
                                              {"default_mark", &mark},
                                              {"default_domain_resolver", &resolver},
                                              {"default_network_strategy", &str},
                                              {"default_network_type", &strs},
                                              {"default_fallback_network_type", &strs},
                                              {"default_fallback_delay", &duration}});

  Type endpoints = array_of(any("option.Endpoint"), "[]option.Endpoint");
  Type services = array_of(any("option.Service"), "[]option.Service");
  Type top = object("option._Options", {{"$schema", &str},
                                        {"log", &log},
                                        {"dns", &dns},
                                        {"ntp", &any("option.NTPOptions")},
                                        {"certificate", &any("option.CertificateOptions")},
                                        {"endpoints", &endpoints},
                                        {"inbounds", &inbounds},
                                        {"outbounds", &outbounds},
                                        {"route", &route},
                                        {"services", &services},
                                        {"experimental", &any("option.ExperimentalOptions")}});

  Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  const Type& any(const std::string& go) {
    auto [it, inserted] = unchecked_.try_emplace(go);
    if (inserted) it->second = leaf(Shape::AnyObject, go);
    return it->second;
  }
};

const Schema& schema() {
  static const Schema instance;
  return instance;
}

// A selector value that is known but whose options are not looked at.
const Type* const kUnchecked = nullptr;

std::optional<const Type*> inbound_options(std::string_view type) {
  if (type == "tun") return &schema().tun;
  if (one_of(type, {"redirect", "tproxy", "direct", "mixed", "socks", "http", "shadowsocks",
                    "vmess", "trojan", "naive", "hysteria", "shadowtls", "vless", "tuic",
                    "hysteria2", "anytls"})) {
    return kUnchecked;
  }
  return std::nullopt;
}

std::optional<const Type*> outbound_options(std::string_view type) {
  if (type == "vless") return &schema().vless;
  if (type == "direct") return &schema().direct;
  if (type == "block") return &schema().block;
  if (one_of(type,
             {"dns", "selector", "urltest", "socks", "http", "shadowsocks", "vmess", "trojan",
              "wireguard", "hysteria", "shadowtls", "tuic", "hysteria2", "tor", "ssh", "anytls"})) {
    return kUnchecked;
  }
  return std::nullopt;
}

std::optional<const Type*> dns_server_options(std::string_view type) {
  if (type == "local") return &schema().dns_local;
  if (type == "https") return &schema().dns_https;
  if (one_of(type, {"udp", "tcp", "tls", "quic", "h3", "hosts", "fakeip", "dhcp", "resolved",
                    "tailscale"})) {
    return kUnchecked;
  }
  return std::nullopt;
}

std::optional<const Type*> transport_options(std::string_view type) {
  if (type == "ws") return &schema().ws;
  if (type == "grpc") return &schema().grpc;
  if (type == "http") return &schema().http;
  if (type == "httpupgrade") return &schema().httpupgrade;
  if (type == "quic") return &schema().quic;
  return std::nullopt;
}

std::optional<const Type*> action_options(std::string_view action) {
  const Schema& s = schema();
  if (action.empty() || action == "route") return &s.action_route;
  if (action == "route-options") return &s.action_route_options;
  if (action == "direct") return &s.action_direct;
  if (action == "reject") return &s.action_reject;
  if (action == "hijack-dns") return &s.action_hijack;
  if (action == "sniff") return &s.action_sniff;
  if (action == "resolve") return &s.action_resolve;
  return std::nullopt;
}

const Field* field_named(const std::vector<Field>& fields, std::string_view key) {
  for (const auto& field : fields) {
    if (equal_fold(field.name, key)) return &field;
  }
  return nullptr;
}

std::string cannot_unmarshal(std::string_view what, std::string_view go) {
  return "json: cannot unmarshal " + std::string(what) + " into Go value of type " +
         std::string(go);
}

std::string cannot_unmarshal(const Node& node, std::string_view go) {
  return cannot_unmarshal(go_kind_name(node), go);
}

bool integer_fits(const std::string& text, bool is_signed, int bits) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (is_signed) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end != last) return false;
    const long long limit = bits >= 64 ? 0 : (1LL << (bits - 1));
    return bits >= 64 || (value >= -limit && value < limit);
  }
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || end != last) return false;
  return bits >= 64 || value < (1ULL << bits);
}

// Checks a value whose decoding does not descend into members; the text carries no path.
std::optional<std::string> scalar_error(const Node& node, const Type& type) {
  switch (type.shape) {
    case Shape::String:
      if (!node.is(Kind::String)) return cannot_unmarshal(node, "string");
      return std::nullopt;
    case Shape::Bool:
      if (!node.is(Kind::Bool)) return cannot_unmarshal(node, "bool");
      return std::nullopt;
    case Shape::Integer:
      if (!node.is(Kind::Number)) return cannot_unmarshal(node, type.go);
      if (!integer_fits(node.text, type.is_signed, type.bits)) {
        return cannot_unmarshal("number " + node.text, type.go);
      }
      return std::nullopt;
    case Shape::Duration:
      if (!node.is(Kind::String)) return cannot_unmarshal(node, "string");
      if (auto ok = parse_duration(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::DomainStrategy:
      if (!node.is(Kind::String)) return cannot_unmarshal(node, "string");
      if (!one_of(node.text,
                  {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"})) {
        return "unknown domain strategy: " + node.text;
      }
      return std::nullopt;
    case Shape::Mark:
      if (node.is(Kind::String)) return std::nullopt;
      if (node.is(Kind::Number) && integer_fits(node.text, false, 32)) return std::nullopt;
      return cannot_unmarshal(node, type.go);
    case Shape::UdpTimeout:
      if (node.is(Kind::Number)) {
        if (integer_fits(node.text, true, 64)) return std::nullopt;
        return cannot_unmarshal("number " + node.text, "int64");
      }
      if (!node.is(Kind::String)) return cannot_unmarshal(node, type.go);
      if (auto ok = parse_duration(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::Prefix:
      if (!node.is(Kind::String)) return cannot_unmarshal(node, type.go);
      // An empty text is the zero prefix, which the TUN inbound then leaves out.
      if (node.text.empty()) return std::nullopt;
      if (auto ok = parse_prefix(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::Addr:
      if (!node.is(Kind::String)) return cannot_unmarshal(node, type.go);
      if (auto ok = parse_addr(node.text); !ok) return ok.error();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Walks the document against the schema and stops at the first fault, naming it by path the
// way sing-box does: "outbounds[0].tls.reality.foo".
class Decoder {
 public:
  std::optional<std::string> document(const Node& root) {
    if (root.is(Kind::Null)) return std::nullopt;
    return value(root, schema().top);
  }

 private:
  class Scope {
   public:
    Scope(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
      if (!path_.empty()) path_ += '.';
      path_ += key;
    }
    Scope(std::string& path, std::size_t index) : path_(path), size_(path.size()) {
      path_ += "[" + std::to_string(index) + "]";
    }
    ~Scope() { path_.resize(size_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::string& path_;
    std::size_t size_;
  };

  std::string here(std::string_view message) const {
    return path_.empty() ? std::string(message) : path_ + ": " + std::string(message);
  }

  std::optional<std::string> value(const Node& node, const Type& type) {
    if (node.is(Kind::Null)) return std::nullopt;
    switch (type.shape) {
      case Shape::List:
        return list(node, *type.elem);
      case Shape::Array:
        if (!node.is(Kind::Array)) return here(cannot_unmarshal(node, type.go));
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          Scope scope(path_, i);
          if (auto error = value(node.items[i], *type.elem)) return error;
        }
        return std::nullopt;
      case Shape::Object:
        return type.reencode ? members(reencoded(node), type) : members(node, type);
      case Shape::AnyObject:
        if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
        return std::nullopt;
      case Shape::Resolver:
        if (node.is(Kind::String)) return std::nullopt;
        return members(node, type);
      case Shape::Headers:
        if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
        for (const auto& member : node.members) {
          Scope scope(path_, member.key);
          if (auto error = value(member.value, schema().strs)) return error;
        }
        return std::nullopt;
      case Shape::Inbound:
        return typed(node, type, "inbound", inbound_options);
      case Shape::Outbound:
        return typed(node, type, "outbound", outbound_options);
      case Shape::DnsServer:
        return dns_server(node, type);
      case Shape::Transport:
        return typed(node, type, "transport", transport_options);
      case Shape::Rule:
        return rule(node, type);
      case Shape::NetworkList:
        return networks(node);
      default:
        if (auto error = scalar_error(node, type)) return here(*error);
        return std::nullopt;
    }
  }

  // badoption.Listable: one value, else an array; when both readings fail, both errors show.
  std::optional<std::string> list(const Node& node, const Type& elem) {
    if (node.is(Kind::Array)) {
      for (const auto& item : node.items) {
        if (item.is(Kind::Null)) continue;
        if (auto error = scalar_error(item, elem)) {
          return here("(" + cannot_unmarshal(node, elem.go) + " | " + *error + ")");
        }
      }
      return std::nullopt;
    }
    const auto single = scalar_error(node, elem);
    if (!single) return std::nullopt;
    return here("(" + *single + " | " + cannot_unmarshal(node, "[]" + elem.go) + ")");
  }

  // The members of an object, in document order.
  std::optional<std::string> members(const Node& node, const Type& type) {
    if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
    for (const auto& member : node.members) {
      const Field* field = field_named(type.fields, member.key);
      Scope scope(path_, member.key);
      if (field == nullptr) {
        if (type.loose) continue;
        return here("json: unknown field " + go_quote(member.key));
      }
      if (auto error = value(member.value, *field->type)) return error;
    }
    return std::nullopt;
  }

  // The "type" and "tag" every typed object starts with.
  std::optional<std::string> selector(const Node& node,
                                      std::initializer_list<std::string_view> keys) {
    for (const auto& member : node.members) {
      for (const auto key : keys) {
        if (!equal_fold(key, member.key)) continue;
        Scope scope(path_, member.key);
        if (auto error = value(member.value, schema().str)) return error;
      }
    }
    return std::nullopt;
  }

  // option.NetworkList: a list of strings, each "tcp" or "udp".
  std::optional<std::string> networks(const Node& node) {
    if (auto error = list(node, schema().str)) return error;
    const std::vector<Node> single{node};
    for (const auto& item : node.is(Kind::Array) ? node.items : single) {
      if (item.is(Kind::String) && !one_of(item.text, {"tcp", "udp"})) {
        return here("unknown network: " + item.text);
      }
    }
    return std::nullopt;
  }

  // Typed objects are read twice: the selector keys leniently (any case) from the document as
  // written, then the options strictly from what badjson hands on, with only the selector keys
  // spelled exactly as declared taken out ("TYPE" stays behind and is an unknown field).
  template <class Lookup>
  std::optional<std::string> typed(const Node& node, const Type& type, std::string_view noun,
                                   Lookup lookup) {
    if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
    if (auto error = selector(node, {"type", "tag"})) return error;
    const std::string name = get_string(node, "type");
    const auto options = lookup(name);
    if (!options) return here("unknown " + std::string(noun) + " type: " + name);
    if (*options == kUnchecked) return std::nullopt;
    return members(without_keys(reencoded(node), {"type", "tag"}), **options);
  }

  std::optional<std::string> dns_server(const Node& node, const Type& type) {
    if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
    if (auto error = selector(node, {"type", "tag"})) return error;
    const std::string name = get_string(node, "type");
    const Node content = without_keys(reencoded(node), {"type", "tag"});
    if (name.empty()) return members(content, schema().dns_legacy);
    const auto options = dns_server_options(name);
    if (!options) return here("unknown transport type: " + name);
    if (*options == kUnchecked) return std::nullopt;
    return members(content, **options);
  }

  // A rule is read in layers, each from what badjson hands on from the one before: the rule
  // type, then its conditions (leniently, any case), then the action, then the action's options
  // strictly. Each layer takes out only the keys it declares, spelled exactly, so "Domain" is
  // left for the action's options and is an unknown field there.
  std::optional<std::string> rule(const Node& node, const Type& type) {
    const Schema& s = schema();
    if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
    if (auto error = selector(node, {"type"})) return error;
    const std::string rule_type = get_string(node, "type");
    const std::vector<Field>* items = nullptr;
    if (rule_type.empty() || rule_type == "default") {
      items = &s.rule_items;
    } else if (rule_type == "logical") {
      items = &s.logical_items;
    } else {
      return here("unknown rule type: " + rule_type);
    }
    Node content = without_keys(reencoded(node), {"type"});
    for (const auto& member : content.members) {
      const Field* field = field_named(*items, member.key);
      if (field == nullptr) continue;
      Scope scope(path_, member.key);
      if (auto error = value(member.value, *field->type)) return error;
    }
    std::erase_if(content.members, [&](const Member& member) {
      return std::any_of(items->begin(), items->end(),
                         [&](const Field& field) { return field.name == member.key; });
    });
    if (auto error = selector(content, {"action"})) return error;
    const std::string action = get_string(content, "action");
    const auto options = action_options(action);
    if (!options) return here("unknown rule action: " + action);
    // An action without options checks the rest against its own selector alone.
    if (*options == &s.action_hijack) return members(content, **options);
    return members(without_keys(content, {"action"}), **options);
  }

  std::string path_;
};

// --- Shared lookups ----------------------------------------------------------------------

const std::vector<Node>& array_at(const Node& object, std::string_view key) {
  static const std::vector<Node> kNone;
  const Node* node = find(object, key);
  return node != nullptr && node->is(Kind::Array) ? node->items : kNone;
}

const Node& object_at(const Node& object, std::string_view key) {
  static const Node kEmpty(Kind::Object);
  const Node* node = find(object, key);
  return node != nullptr && node->is(Kind::Object) ? *node : kEmpty;
}

// Untagged inbounds, outbounds and DNS servers go by their index.
std::string tag_of(const Node& item, std::size_t index) {
  std::string tag = get_string(item, "tag");
  return tag.empty() ? std::to_string(index) : tag;
}

std::string resolver_server(const Node* resolver) {
  if (resolver == nullptr) return {};
  if (resolver->is(Kind::String)) return resolver->text;
  return get_string(*resolver, "server");
}

std::set<std::string> dns_server_tags(const Node& root) {
  std::set<std::string> tags;
  const auto& servers = array_at(object_at(root, "dns"), "servers");
  for (std::size_t i = 0; i < servers.size(); ++i) tags.insert(tag_of(servers[i], i));
  return tags;
}

std::string duplicate_tag(const std::vector<const std::vector<Node>*>& lists) {
  std::set<std::string> seen;
  for (const auto* list : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string tag = tag_of((*list)[i], i);
      if (!seen.insert(tag).second) return tag;
    }
  }
  return {};
}

// --- The options as decoded --------------------------------------------------------------

// Go decodes a repeated key of a plain struct into the same field: a second object merges into
// the first, a second scalar or array replaces it, and null clears only what a pointer holds.
Node merged(const Node& object) {
  Node out(Kind::Object);
  for (const auto& member : object.members) {
    auto same = std::find_if(out.members.begin(), out.members.end(),
                             [&](const Member& m) { return equal_fold(m.key, member.key); });
    if (same == out.members.end()) {
      out.members.push_back(member);
    } else if (same->value.is(Kind::Object) && member.value.is(Kind::Object)) {
      same->value.members.insert(same->value.members.end(), member.value.members.begin(),
                                 member.value.members.end());
    } else if (!member.value.is(Kind::Null) || same->value.is(Kind::Object) ||
               same->value.is(Kind::Array)) {
      same->value = member.value;
    }
  }
  for (auto& member : out.members) {
    // `dns` is decoded like a typed object (below).
    if (member.value.is(Kind::Object) && !equal_fold(member.key, "dns")) {
      member.value = merged(member.value);
    }
  }
  return out;
}

// The document as sing-box holds it once decoded, for the build and start stages: plain objects
// merged, typed objects and `dns` as badjson hands them on.
Node effective_document(const Node& root) {
  Node out = merged(root);
  const auto reencode_items = [](Node& list) {
    if (!list.is(Kind::Array)) return;
    for (auto& item : list.items) item = reencoded(item);
  };
  for (auto& member : out.members) {
    if (equal_fold(member.key, "dns")) {
      member.value = reencoded(member.value);
    } else if (equal_fold(member.key, "inbounds") || equal_fold(member.key, "outbounds") ||
               equal_fold(member.key, "endpoints") || equal_fold(member.key, "services")) {
      reencode_items(member.value);
    } else if (equal_fold(member.key, "route") && member.value.is(Kind::Object)) {
      for (auto& route_member : member.value.members) {
        if (equal_fold(route_member.key, "rules") || equal_fold(route_member.key, "rule_set")) {
          reencode_items(route_member.value);
        }
      }
    }
  }
  return out;
}

// --- Build --------------------------------------------------------------------------------

using BuildResult = std::expected<void, BuildFailure>;

std::unexpected<BuildFailure> build_error(std::string text) {
  return std::unexpected(BuildFailure{BuildFailure::Kind::Error, std::move(text)});
}

// The resolver a dialer that has to resolve names picks up at creation.
BuildResult check_resolver(const Node& dial_options, const Node& root,
                           const std::set<std::string>& dns_tags) {
  const std::string own = resolver_server(find(dial_options, "domain_resolver"));
  if (!own.empty()) {
    if (!dns_tags.contains(own)) return build_error("domain resolver not found: " + own);
    return {};
  }
  const std::string fallback =
      resolver_server(find(object_at(root, "route"), "default_domain_resolver"));
  if (!fallback.empty() && !dns_tags.contains(fallback)) {
    return build_error("default domain resolver not found: " + fallback);
  }
  return {};
}

BuildResult check_tls(const Node* tls, std::string_view server, bool always_on) {
  static const Node kDefaults(Kind::Object);
  const Node& options = tls != nullptr ? *tls : kDefaults;
  if (!always_on && !get_bool(options, "enabled")) return {};
  const bool reality = get_bool(object_at(options, "reality"), "enabled");
  const Node& utls = object_at(options, "utls");
  if (reality && !get_bool(utls, "enabled")) {
    return build_error("uTLS is required by reality client");
  }
  if (get_string(options, "server_name").empty() && server.empty() &&
      !get_bool(options, "insecure")) {
    return build_error("missing server_name or insecure=true");
  }
  for (const std::string_view key : {"min_version", "max_version"}) {
    const std::string version = get_string(options, key);
    if (!one_of(version, {"", "1.0", "1.1", "1.2", "1.3"})) {
      return build_error("parse " + std::string(key) + ": unknown tls version:" + version);
    }
  }
  if (get_bool(utls, "enabled")) {
    const std::string fingerprint = get_string(utls, "fingerprint");
    if (!one_of(fingerprint,
                {"", "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                 "chrome_pq", "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios",
                 "android", "random", "randomized"})) {
      return build_error("unknown uTLS fingerprint: " + fingerprint);
    }
  }
  if (!reality) return {};
  const Node& reality_options = object_at(options, "reality");
  const auto key = decode_base64_raw_url(get_string(reality_options, "public_key"));
  if (!key) return build_error("decode public_key: " + key.error());
  if (key->size() != 32) return build_error("invalid public_key");
  const auto short_id = hex_decode_into(get_string(reality_options, "short_id"), 8);
  if (!short_id.error.empty()) return build_error("decode short_id: " + short_id.error);
  if (short_id.overran) {
    return std::unexpected(BuildFailure{
        BuildFailure::Kind::Panic, "runtime error: index out of range [" +
                                       std::to_string(short_id.overrun_at) + "] with length 8"});
  }
  return {};
}

std::optional<std::string> cidr_error(const std::vector<std::string>& items) {
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto prefix = parse_prefix(items[k]);
    if (prefix || parse_addr(items[k])) continue;
    return "parse [" + std::to_string(k) + "]: " + prefix.error();
  }
  return std::nullopt;
}

std::optional<std::string> check_rule(const Node& rule) {
  if (get_string(rule, "action") == "sniff") {
    for (const auto& sniffer : get_strings(rule, "sniffer")) {
      if (!one_of(sniffer, {"tls", "http", "quic", "dns", "stun", "bittorrent", "dtls", "ssh",
                            "rdp", "ntp"})) {
        return "action: unknown sniffer: " + sniffer;
      }
    }
  }
  if (get_string(rule, "type") == "logical") {
    const auto& subs = array_at(rule, "rules");
    for (std::size_t m = 0; m < subs.size(); ++m) {
      if (auto error = check_rule(subs[m])) return "sub rule[" + std::to_string(m) + "]: " + *error;
    }
    return std::nullopt;
  }
  for (const auto& domain : get_strings(rule, "domain")) {
    if (domain.empty()) return "domain: empty item is not allowed";
  }
  for (const auto& suffix : get_strings(rule, "domain_suffix")) {
    if (suffix.empty()) return "domain_suffix: empty item is not allowed";
  }
  if (!get_strings(rule, "geosite").empty()) {
    return "geosite database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0";
  }
  if (!get_strings(rule, "source_geoip").empty() || !get_strings(rule, "geoip").empty()) {
    return "geoip database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0";
  }
  if (auto error = cidr_error(get_strings(rule, "source_ip_cidr"))) {
    return "source_ip_cidr: " + *error;
  }
  if (auto error = cidr_error(get_strings(rule, "ip_cidr"))) return "ipcidr: " + *error;
  return std::nullopt;
}

bool uses_bad_match_source(const Node& rule) {
  if (get_string(rule, "type") == "logical") {
    const auto& subs = array_at(rule, "rules");
    return std::any_of(subs.begin(), subs.end(), uses_bad_match_source);
  }
  return !get_strings(rule, "rule_set").empty() && get_bool(rule, "rule_set_ipcidr_match_source");
}

// A feature whose removal is due in 1.12 or 1.13: release builds of 1.12 refuse it unless its
// environment variable is true (experimental/deprecated).
struct Deprecation {
  std::string_view description;
  std::string_view deprecated_in;
  std::string_view removed_in;
  std::string_view env_name;
  std::string_view link;
};

constexpr Deprecation kTunAddressX{"legacy tun address fields", "1.10.0", "1.12.0", "TUN_ADDRESS_X",
                                   "https://sing-box.sagernet.org/migration/"
                                   "#tun-address-fields-are-merged"};
constexpr Deprecation kTunGso{"GSO option in tun", "1.11.0", "1.12.0", "TUN_GSO",
                              "https://sing-box.sagernet.org/deprecated/#gso-option-in-tun"};
constexpr Deprecation kSpecialOutbounds{
    "legacy special outbounds", "1.11.0", "1.13.0", "SPECIAL_OUTBOUNDS",
    "https://sing-box.sagernet.org/migration/#migrate-legacy-special-outbounds-to-rule-actions"};
constexpr Deprecation kDestinationOverride{"destination override fields in direct outbound",
                                           "1.11.0", "1.13.0", "DESTINATION_OVERRIDE_FIELDS",
                                           "https://sing-box.sagernet.org/migration/"
                                           "#migrate-destination-override-fields-to-route-options"};

std::string deprecation_message(const Deprecation& feature) {
  return std::string(feature.description) + " is deprecated in sing-box " +
         std::string(feature.deprecated_in) + " and will be removed in sing-box " +
         std::string(feature.removed_in) +
         ", checkout documentation for migration: " + std::string(feature.link);
}

bool already_reported(const std::string& message, const std::vector<Note>& notes) {
  return std::any_of(notes.begin(), notes.end(), [&](const Note& n) { return n.text == message; });
}

void report_warning(const Deprecation& feature, std::vector<Note>& notes) {
  const std::string message = deprecation_message(feature);
  if (!already_reported(message, notes)) notes.push_back({"WARN", message});
}

// Each feature is reported once: a WARN when its variable allows it, else ERROR, then FATAL.
BuildResult report_deprecated(const Deprecation& feature, std::vector<Note>& notes) {
  const std::string message = deprecation_message(feature);
  if (already_reported(message, notes)) return {};
  const std::string variable = "ENABLE_DEPRECATED_" + std::string(feature.env_name);
  const char* allowed = std::getenv(variable.c_str());
  if (allowed != nullptr && go_true(allowed)) {
    notes.push_back({"WARN", message});
    return {};
  }
  notes.push_back({"ERROR", message});
  return std::unexpected(BuildFailure{
      BuildFailure::Kind::Fatal,
      "to continuing using this feature, set environment variable " + variable + "=true"});
}

BuildResult check_tun(const Node& tun, std::vector<Note>& notes) {
  static constexpr std::string_view kLegacyKeys[] = {"inet4_address",
                                                     "inet6_address",
                                                     "inet4_route_address",
                                                     "inet6_route_address",
                                                     "inet4_route_exclude_address",
                                                     "inet6_route_exclude_address"};
  const bool legacy =
      std::any_of(std::begin(kLegacyKeys), std::end(kLegacyKeys),
                  [&](std::string_view key) { return !get_strings(tun, key).empty(); });
  if (legacy) {
    if (auto ok = report_deprecated(kTunAddressX, notes); !ok) return ok;
  }
  if (get_bool(tun, "gso")) {
    if (auto ok = report_deprecated(kTunGso, notes); !ok) return ok;
  }
  if (get_bool(tun, "auto_redirect") && !get_bool(tun, "auto_route")) {
    return build_error("`auto_route` is required by `auto_redirect`");
  }
  return {};
}

// ws, http and httpupgrade read their path as a URL path when the transport is created.
BuildResult check_transport(const Node* transport) {
  if (transport == nullptr) return {};
  const std::string type = get_string(*transport, "type");
  if (!one_of(type, {"ws", "http", "httpupgrade"})) return {};
  const std::string error = path_unescape_error(get_string(*transport, "path"));
  if (error.empty()) return {};
  return build_error("create client transport: " + type + ": parse path: " + error);
}

constexpr Deprecation kMissingDomainResolver{
    "missing `route.default_domain_resolver` or `domain_resolver` in dial fields", "1.12.0",
    "1.14.0", "MISSING_DOMAIN_RESOLVER",
    "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver"};

// A dialer that resolves names with neither resolver set takes the only DNS server, or, among
// several, warns (the removal is due in 1.14, so it is not fatal yet).
BuildResult check_dialer(const Node& dial_options, const Node& root,
                         const std::set<std::string>& dns_tags, std::vector<Note>& notes) {
  if (auto ok = check_resolver(dial_options, root, dns_tags); !ok) return ok;
  if (resolver_server(find(dial_options, "domain_resolver")).empty() &&
      resolver_server(find(object_at(root, "route"), "default_domain_resolver")).empty() &&
      array_at(object_at(root, "dns"), "servers").size() >= 2) {
    report_warning(kMissingDomainResolver, notes);
  }
  return {};
}

BuildResult check_direct(const Node& outbound, const Node& root,
                         const std::set<std::string>& dns_tags, std::vector<Note>& notes) {
  if (auto ok = check_dialer(outbound, root, dns_tags, notes); !ok) return ok;
  const Node* proxy_protocol = find(outbound, "proxy_protocol");
  if (proxy_protocol != nullptr && std::strtod(proxy_protocol->text.c_str(), nullptr) != 0.0) {
    return build_error("Proxy Protocol is deprecated and removed in sing-box 1.6.0");
  }
  const Node* port = find(outbound, "override_port");
  if (!get_string(outbound, "override_address").empty() ||
      (port != nullptr && std::strtod(port->text.c_str(), nullptr) != 0.0)) {
    return report_deprecated(kDestinationOverride, notes);
  }
  return {};
}

BuildResult check_outbound(const Node& outbound, const Node& root,
                           const std::set<std::string>& dns_tags, std::vector<Note>& notes) {
  const std::string type = get_string(outbound, "type");
  if (type == "direct") return check_direct(outbound, root, dns_tags, notes);
  if (type == "dns") return report_deprecated(kSpecialOutbounds, notes);
  if (type != "vless") return {};
  const std::string server = get_string(outbound, "server");
  if (is_domain_name(server) && get_string(outbound, "detour").empty()) {
    if (auto ok = check_dialer(outbound, root, dns_tags, notes); !ok) return ok;
  }
  if (auto ok = check_tls(find(outbound, "tls"), server, false); !ok) return ok;
  if (auto ok = check_transport(find(outbound, "transport")); !ok) return ok;
  if (const Node* encoding = find(outbound, "packet_encoding")) {
    if (!one_of(encoding->text, {"", "xudp", "packetaddr"})) {
      return std::unexpected(BuildFailure{BuildFailure::Kind::Panic, "unknown value"});
    }
  }
  const std::string flow = get_string(outbound, "flow");
  if (!one_of(flow, {"", "xtls-rprx-vision"})) return build_error("unsupported flow: " + flow);
  return {};
}

BuildResult prefixed(BuildResult result, const std::string& context) {
  if (!result && result.error().kind == BuildFailure::Kind::Error) {
    result.error().text = context + ": " + result.error().text;
  }
  return result;
}

// A direct outbound whose decoded options equal the zero options (reflect.DeepEqual). A member
// holding a zero value leaves a plain field at zero, but sets a pointer field (`udp_fragment`:
// false is not empty); empty arrays and objects were dropped before decoding.
bool is_empty_direct(const Node& outbound) {
  if (get_string(outbound, "type") != "direct") return false;
  return std::all_of(outbound.members.begin(), outbound.members.end(), [](const Member& m) {
    if (m.key == "type" || m.key == "tag") return true;
    const Node& v = m.value;
    if (v.is(Kind::Null)) return true;
    for (const std::string_view pointer : {"udp_fragment", "domain_resolver", "inet4_bind_address",
                                           "inet6_bind_address", "network_strategy"}) {
      if (equal_fold(m.key, pointer)) return false;
    }
    switch (v.kind) {
      case Kind::Bool:
        return !v.boolean;
      case Kind::String:
        return v.text.empty();
      case Kind::Number:
        return std::strtod(v.text.c_str(), nullptr) == 0.0;
      default:
        return false;
    }
  });
}

}  // namespace

kv::Result<Node> decode_options(const Node& root) {
  if (!root.is(Kind::Null) && !root.is(Kind::Object)) {
    return kv::fail(cannot_unmarshal(root, "option._Options"));
  }
  Decoder decoder;
  if (auto error = decoder.document(root)) return kv::fail(*error);
  if (root.is(Kind::Null)) return Node(Kind::Object);
  const auto& inbounds = array_at(root, "inbounds");
  if (auto tag = duplicate_tag({&inbounds}); !tag.empty()) {
    return kv::fail("duplicate inbound tag: " + tag);
  }
  const auto& outbounds = array_at(root, "outbounds");
  const auto& endpoints = array_at(root, "endpoints");
  if (auto tag = duplicate_tag({&outbounds, &endpoints}); !tag.empty()) {
    return kv::fail("duplicate outbound/endpoint tag: " + tag);
  }
  return effective_document(root);
}

std::expected<void, BuildFailure> build_service(const Node& document, std::vector<Note>& notes) {
  static const Node kEmpty(Kind::Object);
  const Node& root = document.is(Kind::Object) ? document : kEmpty;

  const std::string level = get_string(object_at(root, "log"), "level");
  if (!one_of(level,
              {"", "trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"})) {
    return build_error("create log factory: parse log level: unknown log level: " + level);
  }

  const auto dns_tags = dns_server_tags(root);
  const auto& servers = array_at(object_at(root, "dns"), "servers");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Node& server = servers[i];
    if (get_string(server, "type") != "https") continue;
    const std::string context = "initialize DNS server[" + std::to_string(i) + "]";
    const std::string address = get_string(server, "server");
    if (is_domain_name(address) && get_string(server, "detour").empty()) {
      const std::string own = resolver_server(find(server, "domain_resolver"));
      if (own.empty()) {
        return build_error(context + ": missing domain resolver for domain server address");
      }
      if (!dns_tags.contains(own))
        return build_error(context + ": domain resolver not found: " + own);
    }
    if (auto ok = prefixed(check_tls(find(server, "tls"), address, true), context); !ok) return ok;
  }

  const auto& rules = array_at(object_at(root, "route"), "rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto error = check_rule(rules[i])) {
      return build_error("initialize router: parse rule[" + std::to_string(i) + "]: " + *error);
    }
    // The old spelling's deprecation was due for removal in 1.11; reporting it now panics.
    if (uses_bad_match_source(rules[i])) {
      return std::unexpected(
          BuildFailure{BuildFailure::Kind::Panic, "invalid deprecated note: bad-match-source"});
    }
  }

  // Inbounds are built before outbounds, so their faults are reported first.
  const auto& inbounds = array_at(root, "inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    if (get_string(inbounds[i], "type") != "tun") continue;
    const std::string context = "initialize inbound[" + std::to_string(i) + "]";
    if (auto ok = prefixed(check_tun(inbounds[i], notes), context); !ok) return ok;
  }

  const auto& outbounds = array_at(root, "outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const std::string context = "initialize outbound[" + std::to_string(i) + "]";
    if (auto ok = prefixed(check_outbound(outbounds[i], root, dns_tags, notes), context); !ok) {
      return ok;
    }
  }
  return {};
}

kv::Status start_service(const Node& document, const StartKnobs& knobs) {
  static const Node kEmpty(Kind::Object);
  const Node& root = document.is(Kind::Object) ? document : kEmpty;

  // Outbounds: the route's default must exist.
  std::map<std::string, const Node*> outbounds;
  const auto& outbound_list = array_at(root, "outbounds");
  for (std::size_t i = 0; i < outbound_list.size(); ++i) {
    outbounds.emplace(tag_of(outbound_list[i], i), &outbound_list[i]);
  }
  const auto& endpoint_list = array_at(root, "endpoints");
  for (std::size_t i = 0; i < endpoint_list.size(); ++i) {
    outbounds.emplace(tag_of(endpoint_list[i], i), &endpoint_list[i]);
  }
  const std::string final_outbound = get_string(object_at(root, "route"), "final");
  if (!final_outbound.empty() && !outbounds.contains(final_outbound)) {
    return kv::fail("default outbound not found: " + final_outbound);
  }

  // DNS: the default server must exist, then each server starts and looks up its detour.
  const Node& dns = object_at(root, "dns");
  const std::string final_server = get_string(dns, "final");
  if (!final_server.empty() && !dns_server_tags(root).contains(final_server)) {
    return kv::fail("default DNS server not found: " + final_server);
  }
  const auto& servers = array_at(dns, "servers");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string type = get_string(servers[i], "type");
    const std::string detour = get_string(servers[i], "detour");
    if (type.empty() || detour.empty()) continue;
    const std::string name = "start dns/" + type + "[" + tag_of(servers[i], i) + "]";
    const auto target = outbounds.find(detour);
    if (target == outbounds.end()) {
      if (type == "https") return kv::fail(name + ": outbound detour not found: " + detour);
      continue;
    }
    if (is_empty_direct(*target->second)) {
      return kv::fail(name + ": detour to an empty direct outbound makes no sense");
    }
  }

  // Inbounds: the TUN device is opened, then its network stack is set up.
  const auto& inbounds = array_at(root, "inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    if (get_string(inbounds[i], "type") != "tun") continue;
    const std::string name = "start inbound/tun[" + tag_of(inbounds[i], i) + "]";
    if (knobs.tun_denied)
      return kv::fail(name + ": configure tun interface: operation not permitted");
    const std::string stack = get_string(inbounds[i], "stack");
    if (!one_of(stack, {"", "system", "gvisor", "mixed"})) {
      return kv::fail(name + ": unknown stack: " + stack);
    }
  }
  return {};
}

LogSettings log_settings(const Node& document) {
  static const Node kEmpty(Kind::Object);
  const Node& log = object_at(document.is(Kind::Object) ? document : kEmpty, "log");
  const std::string level = get_string(log, "level");
  return LogSettings{.disabled = get_bool(log, "disabled"),
                     .info = one_of(level, {"", "trace", "debug", "info"}),
                     .output = get_string(log, "output"),
                     .timestamp = get_bool(log, "timestamp")};
}

std::vector<std::string> inbound_started_lines(const Node& document) {
  static const Node kEmpty(Kind::Object);
  const Node& root = document.is(Kind::Object) ? document : kEmpty;
  std::vector<std::string> lines;
  int unnamed = 0;
  const auto& inbounds = array_at(root, "inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    if (get_string(inbounds[i], "type") != "tun") continue;
    std::string device = get_string(inbounds[i], "interface_name");
    if (device.empty()) device = "tun" + std::to_string(unnamed++);
    lines.push_back("inbound/tun[" + tag_of(inbounds[i], i) + "]: started at " + device);
  }
  return lines;
}

}  // namespace standin
