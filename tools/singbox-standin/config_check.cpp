/*
 * Checks a JSON configuration for a Go service and reproduces the error and note texts that the
 * service's decoder, constructors and start-up would produce. decode_options walks the parsed Node
 * tree against a static Schema of Type and Field tables through Decoder, which stops at the first
 * fault and names it by a dotted path. It then refuses duplicate tags and returns the document
 * merged and reencoded as it is held after decoding. build_service takes that document through the
 * constructor checks in construction order and collects deprecation notes. start_service checks
 * the cross references that only fail at start, and log_settings and inbound_started_lines read
 * values from the same document.
 */
#include "config_check.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "go_text.h"
#include "native_text.h"

namespace standin {
namespace {

using Kind = Node::Kind;

// Exact, case-sensitive comparison. An empty value matches only when "" is in the list, as it is
// for domain strategies and TLS versions.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// M.Socksaddr.IsValid: an IP address (IPv6 possibly in brackets), or a domain name.
bool is_valid_host(const std::string& host) {
  // Brackets are stripped only for the address parse, and is_domain_name still sees the text as
  // given. "[::1]" parses as an address after stripping, while "[]" (size 2) is not taken as
  // bracketed.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  return parse_addr(bracketed ? host.substr(1, host.size() - 2) : host).has_value() ||
         is_domain_name(host);
}

// sing-box allows some options on Linux only (its C.IsLinux).
#ifdef __linux__
constexpr bool kLinux = true;
#else
// A compile-time switch: routing_mark, default_mark and auto_redirect are refused in the build
// stage on every other platform.
constexpr bool kLinux = false;
#endif

// --- What the decoder accepts ------------------------------------------------------------

enum class Shape {
  // The leaf shapes from String to DnsRcode are checked whole by scalar_error. The shapes from
  // List on are walked by Decoder::value and its helpers.
  String,
  Bool,
  Integer,
  Duration,
  // A string limited to the strategy names that scalar_error lists; "" is allowed.
  DomainStrategy,
  FwMark,      // number, or a string read by strconv.ParseUint with base 0
  UdpTimeout,  // seconds as a number, or a duration string
  Prefix,      // netip.Prefix, read as text
  Addr,        // netip.Addr, read as text
  BindAddr,    // badoption.Addr: a string, then an address
  BindPrefix,  // badoption.Prefix: a string, then a prefix
  Prefixable,  // badoption.Prefixable: a string, then a prefix or a bare address
  // NetworkStrategy, InterfaceType, DnsQueryType and DnsRcode are closed sets of names checked in
  // scalar_error, and the last two also take numbers.
  NetworkStrategy,
  InterfaceType,
  DnsQueryType,
  DnsRcode,
  List,  // one value or an array of them
  Array,
  Object,
  AnyObject,  // an object whose content is not looked at
  Resolver,   // server tag, or an object
  Headers,    // name -> one value or array
  // Inbound, Outbound, Endpoint, Service and Transport are read by Decoder::typed with their own
  // lookup of the type key; DnsServer, Rule, DnsRule and RuleSet have their own Decoder methods.
  Inbound,
  Outbound,
  Endpoint,
  Service,
  DnsServer,
  Transport,
  Rule,
  DnsRule,
  RuleSet,
  NetworkList,  // one value or an array of "tcp" and "udp"
};

struct Type;
// A key that an object accepts and the Type its value must have. field_named matches names
// case-insensitively.
struct Field {
  std::string_view name;
  // Points at another Schema member or at an entry of its unchecked_ map. Neither moves after
  // construction, so the pointer stays valid for the program's life.
  const Type* type;
};

// One node of the schema graph. shape selects how Decoder reads the value and go names the type in
// errors. elem, fields, loose and the integer bounds matter only for the shapes that use them.
struct Type {
  Shape shape = Shape::AnyObject;
  std::string go;  // the Go type named in "cannot unmarshal ... into Go value of type X"
  bool is_signed = false;
  // The width for Integer. A signed value must lie in [-2^(bits-1), 2^(bits-1)) and an unsigned
  // one in [0, 2^bits); 64 bits accepts any value that from_chars can read.
  int bits = 0;
  // The element type of List and Array, a non-owning pointer into the Schema.
  const Type* elem = nullptr;
  std::vector<Field> fields;
  bool loose = false;     // unknown keys are ignored instead of rejected
  bool reencode = false;  // decoded from what badjson hands on (see reencoded())
};

// Every other constructor starts from leaf, so anything not set stays at its default: not loose,
// not reencoded, no elem and no fields.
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
// A list takes its Go name from its element, so Decoder::list words its errors as "**" + go and
// "[]" + go. The element's go is copied here, so the element must be initialised before its list.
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
// loose makes members() skip unknown keys instead of reporting "unknown field".
Type object(std::string go, std::vector<Field> fields, bool loose = false) {
  Type type = leaf(Shape::Object, std::move(go));
  type.fields = std::move(fields);
  type.loose = loose;
  return type;
}
// An object type that is read by its own Decoder method (Resolver here) but still carries a field
// table, with unknown keys ignored.
Type loose_object(Shape shape, std::string go, std::vector<Field> fields) {
  Type type = object(std::move(go), std::move(fields), true);
  type.shape = shape;
  return type;
}
// Marks an object to be checked for trailing commas and read from reencoded(node). In this schema
// only dns uses it.
Type reencoding(Type type) {
  type.reencode = true;
  return type;
}
// Copies a and appends b, so shared tables such as dial are reused by value while the Type
// pointers inside them stay shared. field_named returns the first match, so an earlier field would
// shadow a later one of the same name.
std::vector<Field> join(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every object the client writes, and the ones next to them, key by key. Other objects are
// accepted unchecked.
struct Schema {
  // Objects taken as they are; a map keeps their addresses put. Declared first: the members
  // below refer to it while they are initialised.
  std::map<std::string, Type> unchecked_;

  // The Types below are initialised in declaration order. Taking a member's address is always
  // valid, but list_of, array_of and join read their arguments, so those arguments must be
  // declared above the member that uses them.
  Type str = leaf(Shape::String, "string");
  Type boolean = leaf(Shape::Bool, "bool");
  Type u8 = integer("uint8", false, 8);
  Type u16 = integer("uint16", false, 16);
  Type u32 = integer("uint32", false, 32);
  Type i32 = integer("int32", true, 32);
  // Go's int is taken as 64 bits wide here, so any integer that from_chars reads fits.
  Type int_ = integer("int", true, 64);
  // Its Go name is "string" because a duration is first decoded as a string, so a number fails as
  // "into Go value of type string".
  Type duration = leaf(Shape::Duration, "string");
  Type strategy = leaf(Shape::DomainStrategy, "string");
  Type fwmark = leaf(Shape::FwMark, "option.FwMark");
  Type udp_timeout = leaf(Shape::UdpTimeout, "option.UDPTimeoutCompat");
  Type prefix = leaf(Shape::Prefix, "netip.Prefix");
  Type addr = leaf(Shape::Addr, "netip.Addr");
  Type bind_addr = leaf(Shape::BindAddr, "badoption.Addr");
  Type bind_prefix = leaf(Shape::BindPrefix, "badoption.Prefix");
  Type prefixable = leaf(Shape::Prefixable, "badoption.Prefixable");
  Type network_strategy = leaf(Shape::NetworkStrategy, "option.NetworkStrategy");
  Type interface_type = leaf(Shape::InterfaceType, "option.InterfaceType");
  Type query_type = leaf(Shape::DnsQueryType, "option.DNSQueryType");
  Type rcode = leaf(Shape::DnsRcode, "option.DNSRCode");
  // Lists take one value or an array of values; see Decoder::list.
  Type strs = list_of(str);
  Type ports = list_of(u16);
  Type u32s = list_of(u32);
  Type ints = list_of(int_);
  Type i32s = list_of(i32);
  Type prefixes = list_of(prefix);
  Type addrs = list_of(addr);
  Type interface_types = list_of(interface_type);
  Type query_types = list_of(query_type);
  Type headers = leaf(Shape::Headers, "badoption.HTTPHeader");
  // A bare string is a server tag. An object is checked loosely and must then name a server
  // (Decoder::resolver).
  Type resolver = loose_object(Shape::Resolver, "option._DomainResolveOptions",
                               {{"server", &str},
                                {"strategy", &strategy},
                                {"disable_cache", &boolean},
                                {"rewrite_ttl", &u32},
                                {"client_subnet", &prefixable}});

  // The dialer fields shared by DNS servers, the vless, direct and NTP options and the direct
  // action; join copies them into each table.
  std::vector<Field> dial = {
      {"detour", &str},
      {"bind_interface", &str},
      {"inet4_bind_address", &bind_addr},
      {"inet6_bind_address", &bind_addr},
      {"protect_path", &str},
      {"routing_mark", &fwmark},
      {"reuse_addr", &boolean},
      {"netns", &str},
      {"connect_timeout", &duration},
      {"tcp_fast_open", &boolean},
      {"tcp_multi_path", &boolean},
      {"udp_fragment", &boolean},
      {"domain_resolver", &resolver},
      {"network_strategy", &network_strategy},
      {"network_type", &interface_types},
      {"fallback_network_type", &interface_types},
      {"fallback_delay", &duration},
      {"domain_strategy", &strategy},
  };

  Type log =
      object("option.LogOptions",
             {{"disabled", &boolean}, {"level", &str}, {"output", &str}, {"timestamp", &boolean}});

  // The only top-level object that is loose: unknown keys under certificate are ignored.
  Type certificate = object("option._CertificateOptions",
                            {{"store", &str},
                             {"certificate", &strs},
                             {"certificate_path", &strs},
                             {"certificate_directory_path", &strs}},
                            true);

  // pq_signature_schemes_enabled and dynamic_record_sizing_disabled decode here, and check_ech
  // reports them as deprecated at build time.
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

  // The address part of the remote DNS servers; check_dns_address checks it at build time.
  std::vector<Field> dns_address = {{"server", &str}, {"server_port", &u16}};
  // dns_server_options picks one of these tables from a server's type. The type and tag keys are
  // removed before the table is applied.
  Type dns_local = object("option.LocalDNSServerOptions", dial);
  Type dns_remote = object("option.RemoteDNSServerOptions", join(dial, dns_address));
  Type dns_tls =
      object("option.RemoteTLSDNSServerOptions", join(join(dial, dns_address), {{"tls", &tls}}));
  Type dns_https =
      object("option.RemoteHTTPSDNSServerOptions",
             join(join(dial, dns_address),
                  {{"tls", &tls}, {"path", &str}, {"method", &str}, {"headers", &headers}}));
  Type dns_dhcp = object("option.DHCPDNSServerOptions", join(dial, {{"interface", &str}}));
  Type dns_fakeip = object("option.FakeIPDNSServerOptions",
                           {{"inet4_range", &bind_prefix}, {"inet6_range", &bind_prefix}});
  Type dns_legacy = object("option.LegacyDNSServerOptions", {{"address", &str},
                                                             {"address_resolver", &str},
                                                             {"address_strategy", &strategy},
                                                             {"address_fallback_delay", &duration},
                                                             {"strategy", &strategy},
                                                             {"detour", &str},
                                                             {"client_subnet", &prefixable}});
  // Read by Decoder::dns_server, which chooses one of the tables above or dns_legacy.
  Type dns_server = leaf(Shape::DnsServer, "option._DNSServerOptions");
  Type dns_servers = array_of(dns_server, "[]option.DNSServerOptions");

  // The conditions of a default DNS rule. Decoder::rule checks the keys that match them and never
  // reports unknown ones, because whatever is left over goes on to the action layer.
  std::vector<Field> dns_rule_items = {
      {"inbound", &strs},
      {"ip_version", &int_},
      {"query_type", &query_types},
      {"network", &strs},
      {"auth_user", &strs},
      {"protocol", &strs},
      {"domain", &strs},
      {"domain_suffix", &strs},
      {"domain_keyword", &strs},
      {"domain_regex", &strs},
      {"geosite", &strs},
      {"source_geoip", &strs},
      {"geoip", &strs},
      {"ip_cidr", &strs},
      {"ip_is_private", &boolean},
      {"ip_accept_any", &boolean},
      {"source_ip_cidr", &strs},
      {"source_ip_is_private", &boolean},
      {"source_port", &ports},
      {"source_port_range", &strs},
      {"port", &ports},
      {"port_range", &strs},
      {"process_name", &strs},
      {"process_path", &strs},
      {"process_path_regex", &strs},
      {"package_name", &strs},
      {"user", &strs},
      {"user_id", &i32s},
      {"outbound", &strs},
      {"clash_mode", &str},
      {"network_type", &interface_types},
      {"network_is_expensive", &boolean},
      {"network_is_constrained", &boolean},
      {"wifi_ssid", &strs},
      {"wifi_bssid", &strs},
      {"rule_set", &strs},
      {"rule_set_ip_cidr_match_source", &boolean},
      {"rule_set_ip_cidr_accept_empty", &boolean},
      {"invert", &boolean},
      {"rule_set_ipcidr_match_source", &boolean},
  };
  // Read by Decoder::rule with dns set.
  Type dns_rule = leaf(Shape::DnsRule, "option._DNSRule");
  Type dns_rules = array_of(dns_rule, "[]option.DNSRule");
  // rules refers back to dns_rules, so logical DNS rules can nest to any depth.
  std::vector<Field> dns_logical_items = {
      {"mode", &str}, {"rules", &dns_rules}, {"invert", &boolean}};
  std::vector<Field> dns_query_options = {{"strategy", &strategy},
                                          {"disable_cache", &boolean},
                                          {"rewrite_ttl", &u32},
                                          {"client_subnet", &prefixable}};
  // The server field goes ahead of the shared query options; resolve actions copy this table.
  Type dns_action_route =
      object("option.DNSRouteActionOptions", join({{"server", &str}}, dns_query_options));
  // Loose: keys other than the query options are ignored. action_error then refuses a content that
  // is entirely empty.
  Type dns_action_route_options =
      object("option._DNSRouteOptionsActionOptions", dns_query_options, true);
  // rcode takes a number or one of the names listed in scalar_error.
  Type dns_action_predefined =
      object("option.DNSRouteActionPredefined",
             {{"rcode", &rcode}, {"answer", &strs}, {"ns", &strs}, {"extra", &strs}});

  Type fakeip = object(
      "option.LegacyDNSFakeIPOptions",
      {{"enabled", &boolean}, {"inet4_range", &bind_prefix}, {"inet6_range", &bind_prefix}}, true);
  // Its first decoder reads only the legacy options, and names them when the type is wrong.
  Type dns = reencoding(object("option.LegacyDNSOptions", {{"servers", &dns_servers},
                                                           {"rules", &dns_rules},
                                                           {"final", &str},
                                                           {"reverse_mapping", &boolean},
                                                           {"strategy", &strategy},
                                                           {"disable_cache", &boolean},
                                                           {"disable_expire", &boolean},
                                                           {"independent_cache", &boolean},
                                                           {"cache_capacity", &u32},
                                                           {"client_subnet", &prefixable},
                                                           {"fakeip", &fakeip}}));

  Type http_proxy = object("option.HTTPProxyOptions", {{"enabled", &boolean},
                                                       {"server", &str},
                                                       {"server_port", &u16},
                                                       {"bypass_domain", &strs},
                                                       {"match_domain", &strs}});
  Type tun_platform = object("option.TunPlatformOptions", {{"http_proxy", &http_proxy}});
  // The inet4_ and inet6_ address keys decode here, and check_tun reports them as deprecated at
  // build time.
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
                                          {"auto_redirect_input_mark", &fwmark},
                                          {"auto_redirect_output_mark", &fwmark},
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
                                          {"platform", &tun_platform},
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
  // Only a tun inbound's options are checked (see inbound_options).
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
  // An empty table: any key besides type and tag is an unknown field.
  Type quic = object("option.V2RayQUICOptions", {});
  Type transport = leaf(Shape::Transport, "option._V2RayTransportOptions");

  Type brutal = object("option.BrutalOptions",
                       {{"enabled", &boolean}, {"up_mbps", &int_}, {"down_mbps", &int_}});
  Type multiplex = object("option.OutboundMultiplexOptions", {{"enabled", &boolean},
                                                              {"protocol", &str},
                                                              {"max_connections", &int_},
                                                              {"min_streams", &int_},
                                                              {"max_streams", &int_},
                                                              {"padding", &boolean},
                                                              {"brutal", &brutal}});
  // Its Go name is "string" because Decoder::networks words every shape error as "into Go value of
  // type string".
  Type networks = leaf(Shape::NetworkList, "string");
  // The vless fields come first, then the dial fields.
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
  // An empty table, so a block outbound may carry only type and tag.
  Type block = object("option.StubOptions", {});
  Type outbound = leaf(Shape::Outbound, "option._Outbound");
  Type outbounds = array_of(outbound, "[]option.Outbound");

  // The route rule conditions. As with the DNS ones, Decoder::rule checks only the keys that match
  // and removes them by exact name.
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
      {"network_type", &interface_types},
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
  // rules refers back to rules, so logical rules nest to any depth.
  std::vector<Field> logical_items = {{"mode", &str}, {"rules", &rules}, {"invert", &boolean}};

  // fallback_delay is a uint32 number here, while the dial table reads it as a duration string.
  std::vector<Field> route_options = {
      {"override_address", &str},
      {"override_port", &u16},
      {"network_strategy", &network_strategy},
      {"fallback_delay", &u32},
      {"udp_disable_domain_unmapping", &boolean},
      {"udp_connect", &boolean},
      {"udp_timeout", &duration},
      {"tls_fragment", &boolean},
      {"tls_fragment_fallback_delay", &duration},
      {"tls_record_fragment", &boolean},
  };
  // The outbound field goes ahead of the shared route options.
  Type action_route =
      object("option.RouteActionOptions", join({{"outbound", &str}}, route_options));
  // Loose, and refused by action_error when every member is empty.
  Type action_route_options = object("option.RouteOptionsActionOptions", route_options, true);
  // The direct action takes the dial fields loosely; action_error then refuses a detour.
  Type action_direct = object("option.DirectActionOptions", dial, true);
  Type action_reject =
      object("option.RejectActionOptions", {{"method", &str}, {"no_drop", &boolean}}, true);
  // Holds only the action key. rule() checks hijack-dns content against it with action still
  // present, so any other key is unknown.
  Type action_hijack = object("option._RuleAction", {{"action", &str}});
  Type action_sniff =
      object("option.RouteActionSniff", {{"sniffer", &strs}, {"timeout", &duration}});
  // Copies dns_action_route's field table, which is initialised above.
  Type action_resolve = object("option.RouteActionResolve", dns_action_route.fields);

  // Headless rules are not looked at. any() registers an AnyObject type in unchecked_ and returns
  // a reference that stays valid because map nodes do not move.
  Type headless_rules = array_of(any("option._HeadlessRule"), "[]option.HeadlessRule");
  Type rule_set_inline = object("option.PlainRuleSet", {{"rules", &headless_rules}});
  Type rule_set_local = object("option.LocalRuleSet", {{"path", &str}});
  Type rule_set_remote =
      object("option.RemoteRuleSet",
             {{"url", &str}, {"download_detour", &str}, {"update_interval", &duration}});
  // Read by Decoder::rule_set, which requires a tag and picks one of the three tables above by
  // type.
  Type rule_set = leaf(Shape::RuleSet, "option._RuleSet");
  Type rule_sets = array_of(rule_set, "[]option.RuleSet");
  // geoip and geosite only have to be objects; check_rule_items refuses the rule items with those
  // names at build time.
  Type route = object("option.RouteOptions", {{"geoip", &any("option.GeoIPOptions")},
                                              {"geosite", &any("option.GeositeOptions")},
                                              {"rules", &rules},
                                              {"rule_set", &rule_sets},
                                              {"final", &str},
                                              {"find_process", &boolean},
                                              {"auto_detect_interface", &boolean},
                                              {"override_android_vpn", &boolean},
                                              {"default_interface", &str},
                                              {"default_mark", &fwmark},
                                              {"default_domain_resolver", &resolver},
                                              {"default_network_strategy", &network_strategy},
                                              {"default_network_type", &interface_types},
                                              {"default_fallback_network_type", &interface_types},
                                              {"default_fallback_delay", &duration}});

  Type endpoint = leaf(Shape::Endpoint, "option._Endpoint");
  Type endpoints = array_of(endpoint, "[]option.Endpoint");
  Type service = leaf(Shape::Service, "option._Service");
  Type services = array_of(service, "[]option.Service");
  // The NTP fields come first, then the dial fields; build_service checks the dialer only when NTP
  // is enabled.
  Type ntp = object("option.NTPOptions", join({{"enabled", &boolean},
                                               {"interval", &duration},
                                               {"write_to_system", &boolean},
                                               {"server", &str},
                                               {"server_port", &u16}},
                                              dial));
  // The root of the schema; Decoder::document starts here for any non-null document.
  Type top = object("option._Options", {{"$schema", &str},
                                        {"log", &log},
                                        {"dns", &dns},
                                        {"ntp", &ntp},
                                        {"certificate", &certificate},
                                        {"endpoints", &endpoints},
                                        {"inbounds", &inbounds},
                                        {"outbounds", &outbounds},
                                        {"route", &route},
                                        {"services", &services},
                                        {"experimental", &any("option.ExperimentalOptions")}});

  // Constructed only by schema(). Copying is deleted because every Field and elem points into this
  // object, so a copy would point back into the original.
  Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // try_emplace on the Go name makes repeated calls with the same name share one entry. The Type
  // is built only on first insertion.
  const Type& any(const std::string& go) {
    auto [it, inserted] = unchecked_.try_emplace(go);
    if (inserted) it->second = leaf(Shape::AnyObject, go);
    return it->second;
  }
};

// Built on first use as a function-local static, which C++ initialises once even under concurrent
// calls. Every Type pointer handed out refers into it.
const Schema& schema() {
  static const Schema instance;
  return instance;
}

// A selector value that is known but whose options are not looked at.
const Type* const kUnchecked = nullptr;

// The lookups give three answers: a table to check, kUnchecked for a known type whose options are
// not looked at, or nullopt for an unknown type, which the caller reports.
std::optional<const Type*> inbound_options(std::string_view type) {
  if (type == "tun") return &schema().tun;
  if (one_of(type, {"redirect", "tproxy", "direct", "mixed", "socks", "http", "shadowsocks",
                    "vmess", "trojan", "naive", "hysteria", "shadowtls", "vless", "tuic",
                    "hysteria2", "anytls", "shadowsocksr"})) {
    return kUnchecked;
  }
  return std::nullopt;
}

// vless, direct and block are checked. The other listed types are known but unchecked, so their
// options pass as written.
std::optional<const Type*> outbound_options(std::string_view type) {
  if (type == "vless") return &schema().vless;
  if (type == "direct") return &schema().direct;
  if (type == "block") return &schema().block;
  if (one_of(type, {"dns", "selector", "urltest", "socks", "http", "shadowsocks", "vmess", "trojan",
                    "wireguard", "hysteria", "shadowtls", "tuic", "hysteria2", "tor", "ssh",
                    "anytls", "shadowsocksr"})) {
    return kUnchecked;
  }
  return std::nullopt;
}

std::optional<const Type*> endpoint_options(std::string_view type) {
  if (one_of(type, {"wireguard", "tailscale"})) return kUnchecked;
  return std::nullopt;
}

std::optional<const Type*> service_options(std::string_view type) {
  if (one_of(type, {"resolved", "ssm-api", "derp"})) return kUnchecked;
  return std::nullopt;
}

// Several types share one table: udp and tcp take the remote fields, tls and quic add tls, and
// https and h3 add path, method and headers.
std::optional<const Type*> dns_server_options(std::string_view type) {
  const Schema& s = schema();
  if (type == "local") return &s.dns_local;
  if (type == "udp" || type == "tcp") return &s.dns_remote;
  if (type == "tls" || type == "quic") return &s.dns_tls;
  if (type == "https" || type == "h3") return &s.dns_https;
  if (type == "dhcp") return &s.dns_dhcp;
  if (type == "fakeip") return &s.dns_fakeip;
  if (one_of(type, {"hosts", "resolved", "tailscale"})) return kUnchecked;
  return std::nullopt;
}

// Unlike the other lookups, nothing here is unchecked: every known transport has a table, even the
// empty one for quic.
std::optional<const Type*> transport_options(std::string_view type) {
  if (type == "ws") return &schema().ws;
  if (type == "grpc") return &schema().grpc;
  if (type == "http") return &schema().http;
  if (type == "httpupgrade") return &schema().httpupgrade;
  if (type == "quic") return &schema().quic;
  return std::nullopt;
}

// A missing or empty action means route. get_string returns the same empty text for both.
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

// DNS rules share action_reject with route rules, so action_error applies the same reject checks
// to both.
std::optional<const Type*> dns_action_options(std::string_view action) {
  const Schema& s = schema();
  if (action.empty() || action == "route") return &s.dns_action_route;
  if (action == "route-options") return &s.dns_action_route_options;
  if (action == "reject") return &s.action_reject;
  if (action == "predefined") return &s.dns_action_predefined;
  return std::nullopt;
}

// An empty type means inline, and rule_set then stops before the format checks.
std::optional<const Type*> rule_set_options(std::string_view type) {
  if (type.empty() || type == "inline") return &schema().rule_set_inline;
  if (type == "local") return &schema().rule_set_local;
  if (type == "remote") return &schema().rule_set_remote;
  return std::nullopt;
}

// Compares with equal_fold, so "Server" finds server. The first match in table order wins.
const Field* field_named(const std::vector<Field>& fields, std::string_view key) {
  for (const auto& field : fields) {
    if (equal_fold(field.name, key)) return &field;
  }
  return nullptr;
}

// The message form that json.Unmarshal uses for a type mismatch. The Node overload names the JSON
// kind through go_kind_name.
std::string cannot_unmarshal(std::string_view what, std::string_view go) {
  return "json: cannot unmarshal " + std::string(what) + " into Go value of type " +
         std::string(go);
}

std::string cannot_unmarshal(const Node& node, std::string_view go) {
  return cannot_unmarshal(go_kind_name(node), go);
}

// Parses with from_chars and requires the whole text to be used, so "1.5", "1e3" and a leading "+"
// fail. A number that overflows long long or unsigned long long also fails there, which is the
// only limit for 64 bits.
bool integer_fits(const std::string& text, bool is_signed, int bits) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (is_signed) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end != last) return false;
    // The shift is taken only below 64 bits, because 1LL << 63 overflows. For 8 signed bits the
    // limit is 128, which accepts -128 to 127.
    const long long limit = bits >= 64 ? 0 : (1LL << (bits - 1));
    return bits >= 64 || (value >= -limit && value < limit);
  }
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || end != last) return false;
  // For 16 unsigned bits, "65535" passes and "65536" fails because 65536 < 65536 is false. A minus
  // sign fails from_chars for an unsigned type.
  return bits >= 64 || value < (1ULL << bits);
}

// Prefix and Addr are decoded as text. This changes the single-value error in Decoder::list (it
// names **T) and leaves a list item's parse error without its index.
bool is_text_element(Shape shape) {
  return shape == Shape::Prefix || shape == Shape::Addr;
}

// The custom decoders that read a string (json.Unmarshal into a string first).
std::optional<std::string> string_error(const Node& node) {
  // Null passes as a string; string_error only refuses the other kinds.
  if (node.is(Kind::String) || node.is(Kind::Null)) return std::nullopt;
  return cannot_unmarshal(node, "string");
}

// The error of a value whose decoder takes it whole (no members to descend into); the text
// carries no path. Null is handled by the caller.
std::optional<std::string> scalar_error(const Node& node, const Type& type) {
  // The shapes not listed are containers or typed objects that Decoder::value handles; they pass
  // by default.
  switch (type.shape) {
    case Shape::String:
      if (!node.is(Kind::String)) return cannot_unmarshal(node, "string");
      return std::nullopt;
    case Shape::Bool:
      if (!node.is(Kind::Bool)) return cannot_unmarshal(node, "bool");
      return std::nullopt;
    case Shape::Integer:
      // A non-number names the Go type. An out-of-range number is quoted by its text, so 300 for a
      // uint8 becomes "number 300" into uint8.
      if (!node.is(Kind::Number)) return cannot_unmarshal(node, type.go);
      if (!integer_fits(node.text, type.is_signed, type.bits)) {
        return cannot_unmarshal("number " + node.text, type.go);
      }
      return std::nullopt;
    case Shape::Duration:
      if (auto error = string_error(node)) return error;
      // parse_duration's error text is returned as it is, without a cannot_unmarshal wrapper.
      if (auto ok = parse_duration(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::DomainStrategy:
      if (auto error = string_error(node)) return error;
      if (!one_of(node.text,
                  {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"})) {
        return "unknown domain strategy: " + node.text;
      }
      return std::nullopt;
    case Shape::FwMark:
      // A string first, then a plain uint32; a string is read with its base prefix.
      if (node.is(Kind::String) || node.is(Kind::Null)) {
        // parse_uint with base 0 and 32 bits, as the shape comment describes; its error text
        // becomes the whole error.
        if (auto value = parse_uint(node.text, 0, 32); !value) return value.error();
        return std::nullopt;
      }
      if (node.is(Kind::Number) && integer_fits(node.text, false, 32)) return std::nullopt;
      // Any other kind, or a number beyond 32 bits, gets the mark's prefix followed by the string
      // decoder's error.
      return "invalid number or string mark: " + cannot_unmarshal(node, "string");
    case Shape::UdpTimeout:
      // Seconds as an int64 first, then a duration string.
      if (node.is(Kind::Number) && integer_fits(node.text, true, 64)) return std::nullopt;
      // Anything that is not an int64 number must be a string. A number such as 1.5 reaches here
      // and fails as a number into string.
      if (auto error = string_error(node)) return error;
      if (auto ok = parse_duration(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::Prefix:
      if (!node.is(Kind::String)) return cannot_unmarshal(node, type.go);
      // An empty text is the zero prefix, which the TUN inbound then leaves out.
      if (node.text.empty()) return std::nullopt;
      if (auto ok = parse_prefix(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::Addr:
      // Unlike Prefix, an empty text gets no exemption and goes through parse_addr.
      if (!node.is(Kind::String)) return cannot_unmarshal(node, type.go);
      if (auto ok = parse_addr(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::BindAddr:
      // The badoption forms go through string_error first, so a non-string fails as into string
      // rather than into their own Go name.
      if (auto error = string_error(node)) return error;
      if (auto ok = parse_addr(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::BindPrefix:
      if (auto error = string_error(node)) return error;
      if (auto ok = parse_prefix(node.text); !ok) return ok.error();
      return std::nullopt;
    case Shape::Prefixable: {
      if (auto error = string_error(node)) return error;
      const auto prefix = parse_prefix(node.text);
      // A bare address is accepted as well. When both parses fail, only the prefix error is
      // reported.
      if (prefix || parse_addr(node.text)) return std::nullopt;
      return prefix.error();
    }
    case Shape::NetworkStrategy:
      if (auto error = string_error(node)) return error;
      if (!one_of(node.text, {"default", "fallback", "hybrid"})) {
        return "unknown network strategy: " + node.text;
      }
      return std::nullopt;
    case Shape::InterfaceType:
      if (auto error = string_error(node)) return error;
      if (!one_of(node.text, {"wifi", "cellular", "ethernet", "other"})) {
        return "unknown interface type: " + node.text;
      }
      return std::nullopt;
    case Shape::DnsQueryType: {
      // A uint16 first, then a type name; the error quotes the raw value.
      if (node.is(Kind::Null) || (node.is(Kind::Number) && integer_fits(node.text, false, 16))) {
        return std::nullopt;
      }
      static constexpr std::string_view kTypes[] = {
          "A",        "AAAA",  "AFSDB",      "AMTRELAY", "ANY",        "APL",   "ATMA",
          "AVC",      "AXFR",  "CAA",        "CDNSKEY",  "CDS",        "CERT",  "CNAME",
          "CSYNC",    "DHCID", "DLV",        "DNAME",    "DNSKEY",     "DS",    "EID",
          "EUI48",    "EUI64", "GID",        "GPOS",     "HINFO",      "HIP",   "HTTPS",
          "IPSECKEY", "ISDN",  "IXFR",       "KEY",      "KX",         "L32",   "L64",
          "LOC",      "LP",    "MAILA",      "MAILB",    "MB",         "MD",    "MF",
          "MG",       "MINFO", "MR",         "MX",       "NAPTR",      "NID",   "NIMLOC",
          "NINFO",    "NS",    "NSEC",       "NSEC3",    "NSEC3PARAM", "NULL",  "NXNAME",
          "NXT",      "None",  "OPENPGPKEY", "OPT",      "PTR",        "PX",    "RESINFO",
          "RKEY",     "RP",    "RRSIG",      "RT",       "Reserved",   "SIG",   "SMIMEA",
          "SOA",      "SPF",   "SRV",        "SSHFP",    "SVCB",       "TA",    "TALINK",
          "TKEY",     "TLSA",  "TSIG",       "TXT",      "UID",        "UINFO", "UNSPEC",
          "URI",      "X25",   "ZONEMD"};
      if (node.is(Kind::String) &&
          std::find(std::begin(kTypes), std::end(kTypes), node.text) != std::end(kTypes)) {
        return std::nullopt;
      }
      // Quotes the raw value as JSON text rather than node.text, so a number, a boolean or an
      // unknown name can all be shown.
      return "unknown DNS query type: " + go_json_text(node);
    }
    case Shape::DnsRcode:
      // Here a number is any int64 and null passes. Any other value must be a string naming a
      // listed code, compared case-sensitively.
      if (node.is(Kind::Null) || (node.is(Kind::Number) && integer_fits(node.text, true, 64))) {
        return std::nullopt;
      }
      if (auto error = string_error(node)) return error;
      if (!one_of(node.text, {"NOERROR",   "FORMERR",  "SERVFAIL", "NXDOMAIN", "NOTIMP",  "NOTIMPL",
                              "REFUSED",   "YXDOMAIN", "YXRRSET",  "NXRRSET",  "NOTAUTH", "NOTZONE",
                              "DSOTYPENI", "BADSIG",   "BADVERS",  "BADKEY",   "BADTIME", "BADMODE",
                              "BADNAME",   "BADALG",   "BADTRUNC", "BADCOOKIE"})) {
        return "unknown rcode: " + node.text;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// What a custom decoder makes of JSON null: most read it as the zero value, but a duration
// reads it as "" and a mark as "" (both refused), an interface type as "" (unknown), a typed
// object as one without a type, and badjson refuses it as no object at all.
std::optional<std::string> null_error(const Type& type) {
  switch (type.shape) {
    case Shape::Duration:
      // Reuses the error that parse_duration gives for "", so null reads exactly like an empty
      // duration string.
      return parse_duration("").error();
    case Shape::FwMark:
      return parse_uint("", 0, 32).error();
    case Shape::InterfaceType:
      return "unknown interface type: ";
    case Shape::Inbound:
    case Shape::Service:
      // A null service is worded as an inbound, as in Decoder::value's Service case.
      return "unknown inbound type: ";
    case Shape::Outbound:
      return "unknown outbound type: ";
    case Shape::Endpoint:
      return "unknown endpoint type: ";
    case Shape::Rule:
    case Shape::DnsRule:
    case Shape::DnsServer:
      return "expected json object start, but starts with nil";
    case Shape::RuleSet:
      // Null is a rule set without a tag.
      return "missing tag";
    default:
      // Every other shape reads null as its zero value and passes.
      return std::nullopt;
  }
}

// The decode error of an item of a badoption.Listable array. Text forms (netip) return their
// parse errors straight, without the item's index; everything else is saved with "[i]: ".
struct ItemError {
  std::string text;
  // false means the caller returns the text at once, in parentheses next to the single-value
  // error, with no "[i]: ".
  bool indexed = true;
};
// Null items follow null_error. A text-form item that is a string keeps its parse error unindexed,
// while a text-form item of another kind (5 in a prefix list) is indexed like any other.
std::optional<ItemError> list_item_error(const Node& item, const Type& elem) {
  if (item.is(Kind::Null)) {
    if (auto error = null_error(elem)) return ItemError{*error};
    return std::nullopt;
  }
  auto error = scalar_error(item, elem);
  if (!error) return std::nullopt;
  return ItemError{*error, !is_text_element(elem.shape) || !item.is(Kind::String)};
}

// A zero value as Go's reflect.DeepEqual sees it, for "empty" options. A pointer field holds
// something once it is there at all.
bool is_zero_member(const Node& value, const Type& type) {
  if (value.is(Kind::Null)) return true;
  switch (type.shape) {
    case Shape::Bool:
      return !value.boolean;
    case Shape::String:
      return value.text.empty();
    case Shape::DomainStrategy:
      // as_is is the zero strategy, so it counts as unset.
      return value.text.empty() || value.text == "as_is";
    case Shape::Integer:
      // strtod reads the number's text, so 0, 0.0 and -0 are all zero.
      return std::strtod(value.text.c_str(), nullptr) == 0.0;
    case Shape::Duration: {
      bool zero = false;
      // Zero only when the text parses and is a zero duration; an unparsable text counts as set.
      return parse_duration(value.text, &zero) && zero;
    }
    // The other shapes count as set once present, so lists, objects and the named leaves always
    // make an option non-empty.
    default:
      return false;
  }
}

// What an untyped (legacy) DNS server's address upgrades to: its type, or the error.
kv::Result<std::string> legacy_dns_type(const std::string& address) {
  // url.Parse: a scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
  std::string scheme;
  std::string host;
  const std::size_t colon = address.find(':');
  const bool has_scheme =
      colon != std::string::npos && colon > 0 &&
      ((address[0] >= 'a' && address[0] <= 'z') || (address[0] >= 'A' && address[0] <= 'Z')) &&
      std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                  });
  if (has_scheme) {
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = address[i];
      // Lowercases ASCII only: 'A' to 'Z' plus 32 gives 'a' to 'z'.
      scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    std::string_view rest = std::string_view(address).substr(colon + 1);
    // Only a "//" authority yields a host, so "rcode:refused" has the scheme rcode but an empty
    // host.
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      host = std::string(rest.substr(0, rest.find_first_of("/?#")));
    }
  }
  std::string type;
  if (!scheme.empty()) {
    type = scheme;
  } else if (address == "local" || address == "fakeip") {
    type = address;
  } else {
    type = "udp";
    host = address;
  }
  if (one_of(type, {"udp", "tcp", "tls", "quic", "https", "h3"})) {
    // M.ParseSocksaddr: host and port split as net.SplitHostPort does, else the whole text.
    std::string name = host;
    // "[::1]:53" gives ::1. Exactly one colon splits host from port; an unbracketed IPv6 text with
    // several colons is checked whole.
    if (host.starts_with("[") && host.find("]:") != std::string::npos) {
      name = host.substr(1, host.find("]:") - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      name = host.substr(0, host.find(':'));
    }
    if (!is_valid_host(name)) return kv::fail("invalid server address");
    return type;
  }
  if (type == "rcode") {
    if (!one_of(host, {"success", "format_error", "server_failure", "name_error", "not_implemented",
                       "refused"})) {
      return kv::fail("unknown rcode: " + host);
    }
    return type;
  }
  // dhcp can only come from a scheme here, while local and fakeip come either from a scheme or as
  // the whole address.
  if (one_of(type, {"local", "fakeip", "dhcp"})) return type;
  return kv::fail("unsupported DNS server scheme: " + type);
}

// Walks the document against the schema and stops at the first fault, naming it by path the
// way sing-box does: "outbounds[0].tls.reality.foo".
class Decoder {
 public:
  // text_ is the raw document, used only to turn byte offsets into a row and column for the
  // trailing-comma error.
  explicit Decoder(std::string_view text) : text_(text) {}

  // A null document is accepted as an empty configuration; any other root starts at the schema's
  // top.
  std::optional<std::string> document(const Node& root) {
    if (root.is(Kind::Null)) return std::nullopt;
    return value(root, schema().top);
  }

 private:
  // Adds one path segment for as long as it lives. A key or index is appended on entry and cut off
  // on exit, so path_ names the value being checked, and an error built with here() before
  // returning carries the full path.
  class Scope {
   public:
    Scope(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
      // No dot before the first key, so the path reads "outbounds[0].tls" rather than starting
      // with a dot.
      if (!path_.empty()) path_ += '.';
      path_ += key;
    }
    Scope(std::string& path, std::size_t index) : path_(path), size_(path.size()) {
      // An index joins without a dot: "outbounds" then 0 gives "outbounds[0]".
      path_ += "[" + std::to_string(index) + "]";
    }
    ~Scope() { path_.resize(size_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::string& path_;
    std::size_t size_;
  };

  // The path prefix is left out at the top level, where path_ is empty.
  std::string here(std::string_view message) const {
    return path_.empty() ? std::string(message) : path_ + ": " + std::string(message);
  }

  // The earliest "]" that closes an array right after a comma.
  static std::optional<std::size_t> first_trailing_comma(const Node& node) {
    // Recurses over items and members and keeps the lowest offset, so when two arrays have a
    // trailing comma, the one that closes first in the text is reported.
    std::optional<std::size_t> first;
    if (node.is(Kind::Array) && node.trailing_comma) first = node.close;
    const auto visit = [&](const Node& child) {
      const auto inner = first_trailing_comma(child);
      if (inner && (!first || *inner < *first)) first = inner;
    };
    for (const auto& item : node.items) visit(item);
    for (const auto& member : node.members) visit(member.value);
    return first;
  }

  // badjson reads a typed object's text token by token, and its tokenizer takes no comma before
  // "]" (before "}" it does). Its error counts bytes from the object's start, and sing-box turns
  // that count into a row and column of the whole file, without a path.
  std::optional<std::string> badjson_syntax(const Node& object) const {
    // close is an offset into the whole text. Subtracting the object's own offset gives the count
    // within the object: an object at 100 with "]" at 130 gives 30. The result carries no path.
    const auto close = first_trailing_comma(object);
    if (!close) return std::nullopt;
    return "invalid character ']' looking for beginning of value: " +
           row_and_column(text_, *close - object.offset);
  }

  std::optional<std::string> value(const Node& node, const Type& type) {
    // Null is settled before the shape. null_error decides, so a null array, object or list passes
    // unless its shape refuses null.
    if (node.is(Kind::Null)) {
      if (auto error = null_error(type)) return here(*error);
      return std::nullopt;
    }
    switch (type.shape) {
      case Shape::List:
        return list(node, *type.elem);
      case Shape::Array:
        // The value must be an array. Each element is checked under "[i]", and the first failing
        // element ends the walk.
        if (!node.is(Kind::Array)) return here(cannot_unmarshal(node, type.go));
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          Scope scope(path_, i);
          if (auto error = value(node.items[i], *type.elem)) return error;
        }
        return std::nullopt;
      case Shape::Object:
        // Plain objects are read directly. A reencoded one is first checked for trailing commas in
        // the text as written.
        if (!type.reencode) return members(node, type);
        if (auto error = badjson_syntax(node)) return error;
        return members(reencoded(node), type);
      case Shape::AnyObject:
        if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
        return std::nullopt;
      case Shape::Resolver:
        return resolver(node, type);
      case Shape::Headers:
        // Each header value is a string list checked under the header's name; the names themselves
        // are not limited.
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
      case Shape::Endpoint:
        return typed(node, type, "endpoint", endpoint_options);
      case Shape::Service:
        // sing-box words an unknown service type as an inbound type.
        return typed(node, type, "inbound", service_options);
      case Shape::DnsServer:
        return dns_server(node, type);
      case Shape::Transport:
        return typed(node, type, "transport", transport_options);
      case Shape::Rule:
        return rule(node, type, false);
      case Shape::DnsRule:
        return rule(node, type, true);
      case Shape::RuleSet:
        return rule_set(node, type);
      case Shape::NetworkList:
        return networks(node);
      default:
        // Leaf shapes: scalar_error's text gets the current path.
        if (auto error = scalar_error(node, type)) return here(*error);
        return std::nullopt;
    }
  }

  // badoption.Listable: the value as one item (decoded into **T), else as an array ([]T); when
  // both fail, both errors show.
  std::optional<std::string> list(const Node& node, const Type& elem) {
    // A text form names the pointer type it was asked to fill.
    const std::optional<std::string> single = is_text_element(elem.shape) && !node.is(Kind::String)
                                                  ? cannot_unmarshal(node, "**" + elem.go)
                                                  : scalar_error(node, elem);
    // A value that passes as a single item ends here, so "a" is a valid string list without an
    // array.
    if (!single) return std::nullopt;
    if (!node.is(Kind::Array)) {
      // Neither a valid single value nor an array: both errors are shown, joined as "(single |
      // array)".
      return here("(" + *single + " | " + cannot_unmarshal(node, "[]" + elem.go) + ")");
    }
    // Go saves the first indexed error and goes on, but a text form's parse error ends the
    // array at once and wins.
    std::optional<std::string> saved;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      const auto error = list_item_error(node.items[i], elem);
      if (!error) continue;
      if (!error->indexed) return here("(" + *single + " | " + error->text + ")");
      // Only the first indexed error is kept: ["a", 1, 2] in a string list reports "[1]: ...",
      // while later items are still scanned for an unindexed error.
      if (!saved) saved = "[" + std::to_string(i) + "]: " + error->text;
    }
    if (!saved) return std::nullopt;
    return here("(" + *single + " | " + *saved + ")");
  }

  // The members of an object, in document order.
  std::optional<std::string> members(const Node& node, const Type& type) {
    // Keys are visited in document order, so the first bad key in the text is the one reported. A
    // repeated key is checked each time it appears.
    if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
    for (const auto& member : node.members) {
      const Field* field = field_named(type.fields, member.key);
      // The scope is entered before the unknown-field check, so the path of an unknown field ends
      // with that key.
      Scope scope(path_, member.key);
      if (field == nullptr) {
        if (type.loose) continue;
        return here("json: unknown field " + go_quote(member.key));
      }
      if (auto error = value(member.value, *field->type)) return error;
    }
    return std::nullopt;
  }

  // option.DomainResolveOptions: a server tag, else an object (other keys ignored) that must
  // name a server.
  std::optional<std::string> resolver(const Node& node, const Type& type) {
    // A string needs no more here. The tag is checked later, by check_dialer, against the DNS
    // server tags.
    if (node.is(Kind::String)) return std::nullopt;
    if (auto error = members(node, type)) return error;
    // A missing server and an empty one both fail.
    if (get_string(node, "server").empty()) return here("empty domain_resolver.server");
    return std::nullopt;
  }

  // The selector keys ("type", "tag") a typed object starts with.
  std::optional<std::string> selector(const Node& node,
                                      std::initializer_list<std::string_view> keys) {
    // Every member whose key matches a selector key in any case is checked as a string, repeats
    // included. A missing key is no error here.
    for (const auto& member : node.members) {
      for (const auto key : keys) {
        if (!equal_fold(key, member.key)) continue;
        Scope scope(path_, member.key);
        if (auto error = value(member.value, schema().str)) return error;
      }
    }
    return std::nullopt;
  }

  // option.NetworkList: an array of strings, else one string; only the second error shows.
  std::optional<std::string> networks(const Node& node) {
    std::vector<std::string> names;
    // An array counts only when every item is a string or null, so [1] falls through to the string
    // error rather than an array error.
    if (node.is(Kind::Array) &&
        std::all_of(node.items.begin(), node.items.end(), [](const Node& item) {
          return item.is(Kind::String) || item.is(Kind::Null);
        })) {
      for (const auto& item : node.items) names.push_back(item.text);
    } else if (node.is(Kind::String)) {
      names.push_back(node.text);
    } else {
      return here(cannot_unmarshal(node, "string"));
    }
    for (const auto& name : names) {
      // Names are case-sensitive, so "TCP" fails.
      if (!one_of(name, {"tcp", "udp"})) return here("unknown network: " + name);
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
    // type is read from the document as written; the lookup then chooses between a table,
    // unchecked and unknown.
    const std::string name = get_string(node, "type");
    const auto options = lookup(name);
    if (!options) return here("unknown " + std::string(noun) + " type: " + name);
    // The syntax check runs after the type lookup, so an unknown type is reported ahead of a
    // trailing comma.
    if (auto error = badjson_syntax(node)) return error;
    if (*options == kUnchecked) return std::nullopt;
    return members(without_keys(reencoded(node), {"type", "tag"}), **options);
  }

  // Like typed(), except that an empty or legacy type reads the legacy table and then checks its
  // address through legacy_dns_type, and an unknown type is worded as a transport type.
  std::optional<std::string> dns_server(const Node& node, const Type& type) {
    if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
    if (auto error = selector(node, {"type", "tag"})) return error;
    const std::string name = get_string(node, "type");
    const Node content = without_keys(reencoded(node), {"type", "tag"});
    if (name.empty() || name == "legacy") {
      if (auto error = members(content, schema().dns_legacy)) return error;
      // legacy_dns_type's error text becomes the decode error at the server's path, for example
      // "dns.servers[0]: unsupported DNS server scheme: ftp".
      if (auto error = legacy_dns_type(get_string(content, "address")); !error) {
        return here(error.error());
      }
      return std::nullopt;
    }
    const auto options = dns_server_options(name);
    if (!options) return here("unknown transport type: " + name);
    if (*options == kUnchecked) return std::nullopt;
    return members(content, **options);
  }

  // Rule sets: type, tag and format read leniently, the tag required, then the options of the
  // type strictly; a file's format comes from its extension when not given.
  std::optional<std::string> rule_set(const Node& node, const Type& type) {
    if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
    if (auto error = selector(node, {"type", "tag", "format"})) return error;
    // A tag is required even for an inline set, and it is checked before the type is looked up.
    if (get_string(node, "tag").empty()) return here("missing tag");
    const std::string kind = get_string(node, "type");
    const auto options = rule_set_options(kind);
    if (!options) return here("unknown rule-set type: " + kind);
    if (auto error = badjson_syntax(node)) return error;
    const Node content = without_keys(reencoded(node), {"type", "tag", "format"});
    if (auto error = members(content, **options)) return error;
    // Inline sets have no file, so there is no format to settle.
    if (kind.empty() || kind == "inline") return std::nullopt;
    std::string format = get_string(node, "format");
    if (format.empty()) {
      std::string path = get_string(content, kind == "local" ? "path" : "url");
      path = path.substr(0, path.find_first_of("?#"));
      const std::size_t slash = path.find_last_of('/');
      const std::size_t dot = path.find_last_of('.');
      const std::string extension =
          dot == std::string::npos || (slash != std::string::npos && dot < slash)
              ? std::string()
              : path.substr(dot);
      if (extension == ".json") format = "source";
      if (extension == ".srs") format = "binary";
    }
    // Any other extension, or none at all, leaves the format empty.
    if (format.empty()) return here("missing format");
    if (!one_of(format, {"source", "binary"})) return here("unknown rule-set format: " + format);
    return std::nullopt;
  }

  // The checks an action's own decoder makes once its options are read.
  std::optional<std::string> action_error(const Node& content, const Type& options) {
    const Schema& s = schema();
    // Tables are compared by address in the Schema singleton, so only these exact tables trigger
    // the extra checks.
    if (&options == &s.action_reject) {
      const std::string method = get_string(content, "method");
      if (!one_of(method, {"", "default", "drop"})) {
        return here("unknown reject method: " + method);
      }
      if (method == "drop" && get_bool(content, "no_drop")) {
        return here("no_drop is not available in current context");
      }
    }
    if (&options == &s.action_route_options || &options == &s.dns_action_route_options) {
      // Pointer fields are set once present.
      const bool empty =
          std::all_of(content.members.begin(), content.members.end(), [&](const Member& member) {
            const Field* field = field_named(options.fields, member.key);
            if (field == nullptr || member.value.is(Kind::Null)) return true;
            if (one_of(field->name, {"network_strategy", "rewrite_ttl", "client_subnet"})) {
              return false;
            }
            return is_zero_member(member.value, *field->type);
          });
      if (empty) {
        return here(&options == &s.action_route_options ? "empty route option action"
                                                        : "empty DNS route option action");
      }
      // Both fragment options may not be true together; one true with the other false passes.
      if (get_bool(content, "tls_fragment") && get_bool(content, "tls_record_fragment")) {
        return here("`tls_fragment` and `tls_record_fragment` are mutually exclusive");
      }
    }
    // An empty detour passes; any named detour fails.
    if (&options == &s.action_direct && !get_string(content, "detour").empty()) {
      return here("detour is not available in the current context");
    }
    return std::nullopt;
  }

  // A rule is read in layers, each from what badjson hands on from the one before: the rule
  // type, then its conditions (leniently, any case), then the action, then the action's options
  // strictly. Each layer takes out only the keys it declares, spelled exactly, so "Domain" is
  // left for the action's options and is an unknown field there. DNS rules are read the same
  // way with their own conditions and actions.
  std::optional<std::string> rule(const Node& node, const Type& type, bool dns) {
    const Schema& s = schema();
    if (!node.is(Kind::Object)) return here(cannot_unmarshal(node, type.go));
    if (auto error = selector(node, {"type"})) return error;
    const std::string rule_type = get_string(node, "type");
    const std::vector<Field>* items = nullptr;
    // A missing type or "default" selects the condition table, and "logical" selects the mode and
    // sub-rule table.
    if (rule_type.empty() || rule_type == "default") {
      items = dns ? &s.dns_rule_items : &s.rule_items;
    } else if (rule_type == "logical") {
      items = dns ? &s.dns_logical_items : &s.logical_items;
    } else {
      return here("unknown rule type: " + rule_type);
    }
    // The trailing-comma check runs only after the rule type is known to be valid.
    if (auto error = badjson_syntax(node)) return error;
    Node content = without_keys(reencoded(node), {"type"});
    // Only members that match a declared condition are checked; everything else passes on to the
    // action layer unchecked.
    for (const auto& member : content.members) {
      const Field* field = field_named(*items, member.key);
      if (field == nullptr) continue;
      Scope scope(path_, member.key);
      if (auto error = value(member.value, *field->type)) return error;
    }
    // Removal uses exact spelling, unlike field_named's case-insensitive match. A case-variant key
    // is therefore checked as a condition above and then again as an action option.
    std::erase_if(content.members, [&](const Member& member) {
      return std::any_of(items->begin(), items->end(),
                         [&](const Field& field) { return field.name == member.key; });
    });
    // The action key is checked as a string in any case and then read back from the content.
    if (auto error = selector(content, {"action"})) return error;
    const std::string action = get_string(content, "action");
    const auto options = dns ? dns_action_options(action) : action_options(action);
    if (!options) {
      return here((dns ? "unknown DNS rule action: " : "unknown rule action: ") + action);
    }
    // An action without options checks the rest against its own selector alone.
    if (*options == &s.action_hijack) return members(content, **options);
    // action is removed by its exact name before the options are checked, and action_error sees
    // the same remainder.
    const Node rest = without_keys(content, {"action"});
    if (auto error = members(rest, **options)) return error;
    return action_error(rest, **options);
  }

  std::string_view text_;
  // The dotted path of the value being checked, kept by Scope.
  std::string path_;
};

// --- Shared lookups ----------------------------------------------------------------------

const std::vector<Node>& array_at(const Node& object, std::string_view key) {
  // A missing or non-array value gives a shared empty vector, so callers can loop without
  // checking. The reference stays valid for the program's life.
  static const std::vector<Node> kNone;
  const Node* node = find(object, key);
  return node != nullptr && node->is(Kind::Array) ? node->items : kNone;
}

const Node& object_at(const Node& object, std::string_view key) {
  // A missing or non-object value gives a shared empty object, so lookups chain as
  // object_at(object_at(root, "dns"), ...).
  static const Node kEmpty(Kind::Object);
  const Node* node = find(object, key);
  return node != nullptr && node->is(Kind::Object) ? *node : kEmpty;
}

// Untagged inbounds, outbounds and DNS servers go by their index.
std::string tag_of(const Node& item, std::size_t index) {
  // Every tag comparison uses this rule, so an untagged second outbound is "1" and matches an
  // explicit tag "1".
  std::string tag = get_string(item, "tag");
  return tag.empty() ? std::to_string(index) : tag;
}

// A null pointer means no domain_resolver. A string is the tag itself, and an object names it
// under server.
std::string resolver_server(const Node* resolver) {
  if (resolver == nullptr) return {};
  if (resolver->is(Kind::String)) return resolver->text;
  return get_string(*resolver, "server");
}

// An untyped server's type once upgraded, else its own.
std::string dns_type(const Node& server) {
  // An address that does not upgrade gives an empty type.
  const std::string type = get_string(server, "type");
  if (!type.empty() && type != "legacy") return type;
  return legacy_dns_type(get_string(server, "address")).value_or("");
}

// The DNS servers sing-box keeps (an "rcode://" server is turned into rule actions).
std::set<std::string> dns_server_tags(const Node& root) {
  std::set<std::string> tags;
  const auto& servers = array_at(object_at(root, "dns"), "servers");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (dns_type(servers[i]) != "rcode") tags.insert(tag_of(servers[i], i));
  }
  return tags;
}

std::set<std::string> rule_set_tags(const Node& root) {
  std::set<std::string> tags;
  for (const auto& rule_set : array_at(object_at(root, "route"), "rule_set")) {
    // Rule sets without a tag were already refused when decoding.
    tags.insert(get_string(rule_set, "tag"));
  }
  return tags;
}

// Indexes restart in each list, so an untagged first outbound and an untagged first endpoint both
// get "0" and count as duplicates. An empty result means no duplicate.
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
  // Keys are compared case-insensitively, and the first spelling and position are kept.
  // {"a":1,"a":null} keeps 1, while {"a":[1],"a":null} becomes null.
  Node out(Kind::Object);
  for (const auto& member : object.members) {
    auto same = std::find_if(out.members.begin(), out.members.end(),
                             [&](const Member& m) { return equal_fold(m.key, member.key); });
    if (same == out.members.end()) {
      out.members.push_back(member);
    } else if (same->value.is(Kind::Object) && member.value.is(Kind::Object)) {
      // The second object's members are appended without folding; the recursive pass below merges
      // the repeats this creates.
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
  // Merging comes first, so reencoding sees each typed list after repeated keys have been settled.
  Node out = merged(root);
  const auto reencode_items = [](Node& list) {
    if (!list.is(Kind::Array)) return;
    // Each item is replaced by what reencoded gives for it; items that are not objects are passed
    // to it too.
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

// A plain error, which prefixed may extend with context.
std::unexpected<BuildFailure> build_error(std::string text) {
  return std::unexpected(BuildFailure{BuildFailure::Kind::Error, std::move(text)});
}

// Only Error kinds get the context. Fatal and Panic texts are returned untouched, so nested calls
// build "parse rule[0]: sub rule[1]: ..." only for plain errors.
BuildResult prefixed(BuildResult result, const std::string& context) {
  if (!result && result.error().kind == BuildFailure::Kind::Error) {
    result.error().text = context + ": " + result.error().text;
  }
  return result;
}

// A feature whose removal is due in 1.12 or 1.13: release builds of 1.12 refuse it unless its
// environment variable is true (experimental/deprecated). Others only warn.
struct Deprecation {
  std::string_view description;
  std::string_view deprecated_in;
  std::string_view removed_in;
  std::string_view env_name;
  std::string_view link;
};

// removed_in does not decide anything in code. Whether a feature warns or refuses depends only on
// which function reports it, report_warning or report_deprecated.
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
constexpr Deprecation kLegacyEch{"legacy ECH options", "1.12.0", "1.13.0", "LEGACY_ECH_OPTIONS",
                                 "https://sing-box.sagernet.org/deprecated/#legacy-ech-fields"};
constexpr Deprecation kMissingDomainResolver{
    "missing `route.default_domain_resolver` or `domain_resolver` in dial fields", "1.12.0",
    "1.14.0", "MISSING_DOMAIN_RESOLVER",
    "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver"};
constexpr Deprecation kLegacyDomainStrategy{
    "legacy domain strategy options", "1.12.0", "1.14.0", "LEGACY_DOMAIN_STRATEGY_OPTIONS",
    "https://sing-box.sagernet.org/migration/#migrate-domain-strategy-options"};
constexpr Deprecation kOutboundDnsRuleItem{
    "outbound DNS rule item", "1.12.0", "1.14.0", "OUTBOUND_DNS_RULE_ITEM",
    "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver"};

// The note text; already_reported also uses it as the feature's identity.
std::string deprecation_message(const Deprecation& feature) {
  return std::string(feature.description) + " is deprecated in sing-box " +
         std::string(feature.deprecated_in) + " and will be removed in sing-box " +
         std::string(feature.removed_in) +
         ", checkout documentation for migration: " + std::string(feature.link);
}

// Notes are compared by their full text, so each deprecation is noted once per build however often
// it is met.
bool already_reported(const std::string& message, const std::vector<Note>& notes) {
  return std::any_of(notes.begin(), notes.end(), [&](const Note& n) { return n.text == message; });
}

// Never fails the build; it only adds a WARN note once.
void report_warning(const Deprecation& feature, std::vector<Note>& notes) {
  const std::string message = deprecation_message(feature);
  if (!already_reported(message, notes)) notes.push_back({"WARN", message});
}

// Each feature is reported once: a WARN when its variable allows it, else ERROR, then FATAL.
BuildResult report_deprecated(const Deprecation& feature, std::vector<Note>& notes) {
  const std::string message = deprecation_message(feature);
  if (already_reported(message, notes)) return {};
  // For kTunGso the variable is ENABLE_DEPRECATED_TUN_GSO.
  const std::string variable = "ENABLE_DEPRECATED_" + std::string(feature.env_name);
  const char* allowed = std::getenv(variable.c_str());
  // go_true decides what counts as true; an unset variable refuses.
  if (allowed != nullptr && go_true(allowed)) {
    notes.push_back({"WARN", message});
    return {};
  }
  // The ERROR note is recorded before the Fatal failure is returned. A later call for the same
  // feature returns success, because the message is already noted.
  notes.push_back({"ERROR", message});
  return std::unexpected(BuildFailure{
      BuildFailure::Kind::Fatal,
      "to continuing using this feature, set environment variable " + variable + "=true"});
}

// What the build stage needs from the rest of the document.
struct Build {
  // References: a Build must not outlive the document and notes passed to build_service.
  const Node& root;
  std::vector<Note>& notes;
  // Collected once, before any check runs, so every check sees all DNS servers and rule sets
  // whatever their order.
  std::set<std::string> dns_tags;
  std::set<std::string> rule_sets;
};

// An option's mark: a number, or a string with a base prefix (already checked when decoded).
std::uint64_t mark_value(const Node* mark) {
  // A missing mark is 0. A string mark was checked when decoding, and value_or(0) covers any text
  // that still fails; a number is read through strtod.
  if (mark == nullptr) return 0;
  if (mark->is(Kind::String)) return parse_uint(mark->text, 0, 32).value_or(0);
  return static_cast<std::uint64_t>(std::strtod(mark->text.c_str(), nullptr));
}

bool duration_is_zero(const Node* duration) {
  // A missing duration or a non-string one counts as zero.
  bool zero = true;
  if (duration != nullptr && duration->is(Kind::String))
    (void)parse_duration(duration->text, &zero);
  return zero;
}

// dialer.NewDefault: the checks of a dialer that dials by itself.
BuildResult check_default_dialer(const Node& dial) {
  // Any nonzero mark is refused away from Linux.
  if (mark_value(find(dial, "routing_mark")) > 0 && !kLinux) {
    return build_error("`routing_mark` is only supported on Linux");
  }
  // A bind address counts once the key is present, even as null, because only find is used.
  const bool binds = !get_string(dial, "bind_interface").empty() ||
                     find(dial, "inet4_bind_address") != nullptr ||
                     find(dial, "inet6_bind_address") != nullptr;
  if (binds || get_bool(dial, "tcp_fast_open")) {
    // network_type alone, with no fallback type and a zero fallback delay, counts as asking for a
    // strategy.
    const bool by_type = !get_strings(dial, "network_type").empty() &&
                         find(dial, "fallback_network_type") == nullptr &&
                         duration_is_zero(find(dial, "fallback_delay"));
    if (find(dial, "network_strategy") != nullptr || by_type) {
      return build_error(
          "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, "
          "`inet6_bind_address` and `tcp_fast_open`");
    }
  }
  return {};
}

// dialer.NewWithOptions. A dialer to a server given by name resolves it with its own
// `domain_resolver`, else the route's default, else the only DNS server (several only warn); a
// DNS server's own dialer (`direct_resolver`) must name one and does not look it up.
BuildResult check_dialer(const Node& dial, const Build& b, bool remote_is_domain,
                         bool direct_resolver) {
  const std::string detour = get_string(dial, "detour");
  if (detour.empty()) {
    // The dialer's own checks apply only when it has no detour.
    if (auto ok = check_default_dialer(dial); !ok) return ok;
  }
  const std::string own = resolver_server(find(dial, "domain_resolver"));
  // Resolving matters only for a domain server address, and with a detour only when a resolver is
  // named. An IP address, or a detour without a resolver, returns here.
  if (!remote_is_domain || !(detour.empty() || !own.empty())) return {};
  const bool legacy_strategy = !one_of(get_string(dial, "domain_strategy"), {"", "as_is"});
  if (!own.empty()) {
    // A DNS server's own dialer does not look up its resolver's tag.
    if (!direct_resolver && !b.dns_tags.contains(own)) {
      return build_error("domain resolver not found: " + own);
    }
    const Node* resolver = find(dial, "domain_resolver");
    // A legacy domain_strategy warns only when the resolver object sets no strategy of its own.
    if (legacy_strategy && one_of(get_string(*resolver, "strategy"), {"", "as_is"})) {
      report_warning(kLegacyDomainStrategy, b.notes);
    }
    return {};
  }
  // A DNS server with a domain address must name its own resolver.
  if (direct_resolver) return build_error("missing domain resolver for domain server address");
  const std::string fallback =
      resolver_server(find(object_at(b.root, "route"), "default_domain_resolver"));
  if (!fallback.empty()) {
    if (!b.dns_tags.contains(fallback)) {
      return build_error("default domain resolver not found: " + fallback);
    }
  } else if (b.dns_tags.size() >= 2) {
    report_warning(kMissingDomainResolver, b.notes);
  }
  if (legacy_strategy) report_warning(kLegacyDomainStrategy, b.notes);
  return {};
}

// The root certificates a TLS client is given: a list, else a file, as PEM.
BuildResult check_certificate(const Node& options) {
  std::string pem;
  const auto certificates = get_strings(options, "certificate");
  const std::string path = get_string(options, "certificate_path");
  if (!certificates.empty()) {
    for (std::size_t i = 0; i < certificates.size(); ++i) {
      // List entries are joined with newlines into one PEM text; the file is read only when the
      // list is empty.
      pem += (i > 0 ? "\n" : "") + certificates[i];
    }
  } else if (!path.empty()) {
    auto content = read_whole_file(path);
    if (!content) return build_error("read certificate: " + content.error());
    pem = std::move(*content);
  }
  // No certificate at all passes. Otherwise the joined PEM must hold a certificate that
  // has_pem_certificate accepts.
  if (pem.empty() || has_pem_certificate(pem)) return {};
  // sing-box formats its "failed to parse certificate" error with the bytes, which its
  // formatter cannot print: it panics.
  return std::unexpected(BuildFailure{BuildFailure::Kind::Panic, "unknown value"});
}

BuildResult check_ech(const Node& options, bool reality, std::vector<Note>& notes) {
  const Node& ech = object_at(options, "ech");
  if (!get_bool(ech, "enabled")) return {};
  // The caller passes uses_utls && reality here.
  if (reality) return build_error("Reality is conflict with ECH");
  std::string config;
  const auto lines = get_strings(ech, "config");
  const std::string path = get_string(ech, "config_path");
  if (!lines.empty()) {
    for (std::size_t i = 0; i < lines.size(); ++i) config += (i > 0 ? "\n" : "") + lines[i];
  } else if (!path.empty()) {
    auto content = read_whole_file(path);
    if (!content) return build_error("read ECH config: " + content.error());
    config = std::move(*content);
  }
  if (get_bool(ech, "pq_signature_schemes_enabled") ||
      get_bool(ech, "dynamic_record_sizing_disabled")) {
    // The legacy flags are reported before the config is parsed, so a fatal deprecation wins over
    // a bad PEM.
    if (auto ok = report_deprecated(kLegacyEch, notes); !ok) return ok;
  }
  if (config.empty()) return {};
  std::string_view rest;
  const auto block = pem_decode(config, rest);
  // The config must be exactly one PEM block of type ECH CONFIGS with nothing after it, so a
  // second block fails.
  if (!block || block->type != "ECH CONFIGS" || !rest.empty()) {
    return build_error("invalid ECH configs pem");
  }
  return {};
}

// tls.NewClient: REALITY (which needs uTLS), else uTLS, else Go's own TLS, each with the checks
// of its constructor in its order.
BuildResult check_tls(const Node* tls, std::string_view server, bool always_on,
                      std::vector<Note>& notes) {
  static const Node kDefaults(Kind::Object);
  const Node& options = tls != nullptr ? *tls : kDefaults;
  // Outbounds pass always_on false and are checked only when tls.enabled is true. DNS transports
  // pass true and are checked even without a tls object, through kDefaults.
  if (!always_on && !get_bool(options, "enabled")) return {};
  const bool reality = get_bool(object_at(options, "reality"), "enabled");
  const Node& utls = object_at(options, "utls");
  const bool uses_utls = get_bool(utls, "enabled");
  if (reality && !uses_utls) return build_error("uTLS is required by reality client");
  const bool insecure = get_bool(options, "insecure");
  // server is the address the caller dials; an empty one needs a server_name or insecure.
  if (get_string(options, "server_name").empty() && server.empty() && !insecure) {
    return build_error("missing server_name or insecure=true");
  }
  if (uses_utls && !insecure && get_bool(options, "disable_sni") && reality) {
    return build_error("disable_sni is unsupported in reality");
  }
  // Only the listed versions are accepted; "" leaves the version unset.
  for (const std::string_view key : {"min_version", "max_version"}) {
    const std::string version = get_string(options, key);
    if (!one_of(version, {"", "1.0", "1.1", "1.2", "1.3"})) {
      return build_error("parse " + std::string(key) + ": unknown tls version:" + version);
    }
  }
  for (const auto& suite : get_strings(options, "cipher_suites")) {
    if (!one_of(
            suite,
            {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
             "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
             "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
             "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
             "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
             "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
             "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"})) {
      return build_error("unknown cipher_suite: " + suite);
    }
  }
  // Certificates are checked for uTLS and plain TLS alike, before the uTLS fingerprint.
  if (auto ok = check_certificate(options); !ok) return ok;
  if (uses_utls) {
    const std::string fingerprint = get_string(utls, "fingerprint");
    if (!one_of(fingerprint,
                {"", "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                 "chrome_pq", "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios",
                 "android", "random", "randomized"})) {
      return build_error("unknown uTLS fingerprint: " + fingerprint);
    }
  }
  // ECH is checked after the certificates, with REALITY passed only when uTLS is also on.
  if (auto ok = check_ech(options, uses_utls && reality, notes); !ok) return ok;
  if (!reality) return {};
  const Node& reality_options = object_at(options, "reality");
  const auto key = decode_base64_raw_url(get_string(reality_options, "public_key"));
  if (!key) return build_error("decode public_key: " + key.error());
  // The public key must decode to exactly 32 bytes.
  if (key->size() != 32) return build_error("invalid public_key");
  // Decodes into an 8-byte buffer. The result carries a text error, or an overrun with the index
  // written past the end.
  const auto short_id = hex_decode_into(get_string(reality_options, "short_id"), 8);
  if (!short_id.error.empty()) return build_error("decode short_id: " + short_id.error);
  // An overlong short_id is a panic whose text names the first index past the 8-byte buffer, not a
  // plain error.
  if (short_id.overran) {
    return std::unexpected(BuildFailure{
        BuildFailure::Kind::Panic, "runtime error: index out of range [" +
                                       std::to_string(short_id.overrun_at) + "] with length 8"});
  }
  return {};
}

// Each item may be a prefix or a bare address. The first failing item is named by its index with
// the prefix parse error, as in "parse [2]: ...".
std::optional<std::string> cidr_error(const std::vector<std::string>& items) {
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto prefix = parse_prefix(items[k]);
    if (prefix || parse_addr(items[k])) continue;
    return "parse [" + std::to_string(k) + "]: " + prefix.error();
  }
  return std::nullopt;
}

// "start:end", either side may be left out; "1000" alone is no range.
std::optional<std::string> port_range_error(const std::vector<std::string>& ranges) {
  for (const auto& range : ranges) {
    const std::size_t colon = range.find(':');
    if (colon == std::string::npos) return "bad port range: " + range;
    // Either side may be empty, so ":80", "80:" and even ":" alone pass.
    if (colon > 0) {
      // Base 10 and 16 bits, so "0:65536" fails on its end.
      if (auto start = parse_uint(range.substr(0, colon), 10, 16); !start) {
        return "bad port range: " + range + ": " + start.error();
      }
    }
    if (colon + 1 < range.size()) {
      if (auto end = parse_uint(range.substr(colon + 1), 10, 16); !end) {
        return "bad port range: " + range + ": " + end.error();
      }
    }
  }
  return std::nullopt;
}

// A logical rule needs sub-rules, and each logical sub-rule needs its own.
bool has_conditions(const Node& rule) {
  // Non-logical rules always count here; check_rule_items checks their items.
  if (get_string(rule, "type") != "logical") return true;
  const auto& subs = array_at(rule, "rules");
  // An empty sub-rule list at any depth fails the whole rule.
  return !subs.empty() && std::all_of(subs.begin(), subs.end(), has_conditions);
}

BuildResult check_rule(const Node& rule, const Build& b, bool dns);

// The conditions of a default rule, in the order sing-box's constructor reads them.
BuildResult check_rule_items(const Node& rule, bool dns, std::vector<Note>& notes) {
  const Node* version = find(rule, "ip_version");
  // A missing ip_version is 0, and atoll reads only the leading digits of the text.
  const long long ip_version = version != nullptr ? std::atoll(version->text.c_str()) : 0;
  // 0 (unset), 4 and 6 pass; 5 fails.
  if (ip_version > 0 && ip_version != 4 && ip_version != 6) {
    return build_error("invalid ip version: " + std::to_string(ip_version));
  }
  for (const auto& domain : get_strings(rule, "domain")) {
    if (domain.empty()) return build_error("domain: empty item is not allowed");
  }
  for (const auto& suffix : get_strings(rule, "domain_suffix")) {
    if (suffix.empty()) return build_error("domain_suffix: empty item is not allowed");
  }
  // Any geosite or geoip entry is refused outright.
  if (!get_strings(rule, "geosite").empty()) {
    return build_error(
        "geosite database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0");
  }
  if (!get_strings(rule, "source_geoip").empty() || !get_strings(rule, "geoip").empty()) {
    return build_error(
        "geoip database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0");
  }
  if (auto error = cidr_error(get_strings(rule, "source_ip_cidr"))) {
    return build_error("source_ip_cidr: " + *error);
  }
  if (auto error = cidr_error(get_strings(rule, "ip_cidr"))) {
    // Route and DNS rules word the ip_cidr prefix differently.
    return build_error((dns ? "ip_cidr: " : "ipcidr: ") + *error);
  }
  if (auto error = port_range_error(get_strings(rule, "source_port_range"))) {
    return build_error("source_port_range: " + *error);
  }
  if (auto error = port_range_error(get_strings(rule, "port_range"))) {
    return build_error("port_range: " + *error);
  }
  // Only a warning; the rule still builds.
  if (dns && !get_strings(rule, "outbound").empty()) report_warning(kOutboundDnsRuleItem, notes);
  // The old spelling's deprecation was due for removal in 1.11; reporting it now panics.
  if (!get_strings(rule, "rule_set").empty() && !get_bool(rule, "rule_set_ip_cidr_match_source") &&
      get_bool(rule, "rule_set_ipcidr_match_source")) {
    return std::unexpected(
        BuildFailure{BuildFailure::Kind::Panic, "invalid deprecated note: bad-match-source"});
  }
  return {};
}

// route/rule NewRule and NewDNSRule: the conditions must be there, a DNS rule routes to a
// server, then the action, the logical mode and sub-rules, or the default rule's items.
BuildResult check_rule(const Node& rule, const Build& b, bool dns, bool top) {
  const bool logical = get_string(rule, "type") == "logical";
  if (!has_conditions(rule)) return build_error("missing conditions");
  const std::string action = get_string(rule, "action");
  // Only top-level DNS rules with a route action need a server; sub-rules (top false) are exempt.
  if (dns && top && one_of(action, {"", "route"}) && get_string(rule, "server").empty()) {
    return build_error("missing server field");
  }
  // Each sniffer name must be one of the listed protocols.
  if (!dns && action == "sniff") {
    for (const auto& sniffer : get_strings(rule, "sniffer")) {
      if (!one_of(sniffer, {"tls", "http", "quic", "dns", "stun", "bittorrent", "dtls", "ssh",
                            "rdp", "ntp"})) {
        return build_error("action: unknown sniffer: " + sniffer);
      }
    }
  }
  if (!dns && action == "direct") {
    // A direct action builds a default dialer from the rule's own fields, and its errors get the
    // prefix "action: ".
    if (auto ok = prefixed(check_default_dialer(rule), "action"); !ok) return ok;
  }
  // A default rule stops at its items; the mode and sub-rules below apply only to logical rules.
  if (!logical) return check_rule_items(rule, dns, b.notes);
  const std::string mode = get_string(rule, "mode");
  if (!one_of(mode, {"and", "or"})) return build_error("unknown logical mode: " + mode);
  const auto& subs = array_at(rule, "rules");
  for (std::size_t m = 0; m < subs.size(); ++m) {
    // Sub-rule prefixes nest: "sub rule[1]: sub rule[0]: ...".
    auto ok = prefixed(check_rule(subs[m], b, dns, false), "sub rule[" + std::to_string(m) + "]");
    if (!ok) return ok;
  }
  return {};
}

// The public entry point, for top-level rules.
BuildResult check_rule(const Node& rule, const Build& b, bool dns) {
  return check_rule(rule, b, dns, true);
}

// route.NewNetworkManager.
BuildResult check_network_manager(const Node& route) {
  // Refused on every platform this checks for.
  if (get_bool(route, "override_android_vpn")) {
    return build_error("`override_android_vpn` is only supported on Android");
  }
  if (mark_value(find(route, "default_mark")) != 0 && !kLinux) {
    return build_error("`default_mark` is only supported on linux");
  }
  // The default strategy conflicts with a fixed default interface and requires auto detection.
  if (find(route, "default_network_strategy") != nullptr) {
    if (!get_string(route, "default_interface").empty()) {
      return build_error("`default_network_strategy` is conflict with `default_interface`");
    }
    if (!get_bool(route, "auto_detect_interface")) {
      return build_error("`auto_detect_interface` is required by `default_network_strategy`");
    }
  }
  return {};
}

// The router: route rules, then rule sets.
BuildResult check_router(const Build& b) {
  // Route rules are checked before the rule sets, so a bad rule is reported ahead of a duplicate
  // rule-set tag.
  const Node& route = object_at(b.root, "route");
  const auto& rules = array_at(route, "rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Each error is prefixed with its rule's index, as in "parse rule[2]: ...".
    auto ok = prefixed(check_rule(rules[i], b, false), "parse rule[" + std::to_string(i) + "]");
    if (!ok) return ok;
  }
  std::set<std::string> seen;
  const auto& rule_sets = array_at(route, "rule_set");
  for (std::size_t i = 0; i < rule_sets.size(); ++i) {
    const std::string tag = get_string(rule_sets[i], "tag");
    // Tags must be unique; the first repeat fails.
    if (!seen.insert(tag).second) return build_error("duplicate rule-set tag: " + tag);
    const std::string type = get_string(rule_sets[i], "type");
    const std::string context = "parse rule-set[" + std::to_string(i) + "]";
    // An inline set, or one with no type, needs at least one rule.
    if (one_of(type, {"", "inline"}) && array_at(rule_sets[i], "rules").empty()) {
      return build_error(context + ": empty inline rule-set");
    }
    if (type == "local") {
      std::error_code error;
      // The path is made absolute against the current directory and normalised. The error_code
      // overload of absolute reports failure through error instead of throwing.
      const auto path =
          std::filesystem::absolute(get_string(rule_sets[i], "path"), error).lexically_normal();
      if (auto content = read_whole_file(path.string()); !content) {
        return build_error(context + ": " + content.error());
      }
    }
  }
  return {};
}

// A DNS server of the remote kinds needs an address.
BuildResult check_dns_address(const Node& server, int default_port) {
  // A valid host passes whatever the port. An invalid one is shown with its port, or with the
  // default when the port is missing or 0, so an invalid host h on a tls server shows as "h:853".
  const std::string host = get_string(server, "server");
  if (is_valid_host(host)) return {};
  const Node* port = find(server, "server_port");
  const long long value = port != nullptr ? std::atoll(port->text.c_str()) : 0;
  // net.JoinHostPort brackets a host holding a colon.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return build_error("invalid server address: " + shown + ":" +
                     std::to_string(value != 0 ? value : default_port));
}

// dns.TransportManager.Create with each transport's constructor.
BuildResult check_dns_server(const Node& server, const Build& b) {
  // Typed servers get their transport's checks; untyped or legacy ones only have their address
  // resolver checked.
  const std::string type = get_string(server, "type");
  const std::string address = get_string(server, "server");
  if (type.empty() || type == "legacy") {
    // Upgraded to its type, with the old address resolver in place of `domain_resolver`.
    if (!get_string(server, "detour").empty() || dns_type(server) == "local") return {};
    const std::string resolver = get_string(server, "address_resolver");
    if (!resolver.empty()) {
      if (!b.dns_tags.contains(resolver)) {
        return build_error("address resolver not found: " + resolver);
      }
    } else if (one_of(dns_type(server), {"udp", "tcp", "tls", "quic", "https", "h3"})) {
      std::string host = get_string(server, "address");
      if (const std::size_t scheme = host.find("://"); scheme != std::string::npos) {
        host = host.substr(scheme + 3);
        host = host.substr(0, host.find_first_of("/?#"));
      }
      // Only a single colon is taken as a port: "h:53" drops it, while an IPv6 text with several
      // colons stays whole.
      if (const std::size_t colon = host.rfind(':');
          colon != std::string::npos && host.find(':') == colon) {
        host = host.substr(0, colon);
      }
      // An IP literal passes; a domain name with no address_resolver fails.
      if (is_domain_name(host)) return build_error("missing address resolver for server: " + host);
    }
    return {};
  }
  // local and dhcp check their dialer as a DNS server's own, but never with a domain to resolve.
  if (one_of(type, {"local", "dhcp"})) return check_dialer(server, b, false, true);
  // Other types (fakeip, hosts and the rest) have no build checks here.
  if (!one_of(type, {"udp", "tcp", "tls", "quic", "https", "h3"})) return {};
  if (auto ok = check_dialer(server, b, is_domain_name(address), true); !ok) return ok;
  if (one_of(type, {"tls", "quic", "https", "h3"})) {
    // always_on is true, so these transports are checked even without a tls object.
    if (auto ok = check_tls(find(server, "tls"), address, true, b.notes); !ok) return ok;
  }
  if (one_of(type, {"https", "h3"})) {
    const std::string path = get_string(server, "path");
    // An empty path is checked as "/dns-query".
    if (auto error = path_unescape_error(path.empty() ? "/dns-query" : path); !error.empty()) {
      return build_error(error);
    }
    // https and h3 default to port 443; tls and quic to 853, and the rest to 53.
    return check_dns_address(server, 443);
  }
  return check_dns_address(server, one_of(type, {"tls", "quic"}) ? 853 : 53);
}

BuildResult check_dns_servers(const Build& b) {
  const Node& dns = object_at(b.root, "dns");
  const std::string final_server = get_string(dns, "final");
  bool have_default = false;
  const auto& servers = array_at(dns, "servers");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (dns_type(servers[i]) == "rcode") continue;
    const std::string context = "initialize DNS server[" + std::to_string(i) + "]";
    if (auto ok = prefixed(check_dns_server(servers[i], b), context); !ok) return ok;
    const std::string tag = tag_of(servers[i], i);
    // The default server is the one named by final, or with no final the first non-rcode server,
    // and it may not be fakeip. With no final, servers [fakeip, udp] fail at index 0.
    if (tag == final_server || (final_server.empty() && !have_default)) {
      if (dns_type(servers[i]) == "fakeip") {
        return build_error(context + ": default server cannot be fakeip");
      }
      have_default = true;
    }
  }
  return {};
}

// tun's UID ranges: "start:end", each side a number in Go's syntax.
std::optional<std::string> uid_range_error(const std::vector<std::string>& ranges) {
  for (const auto& range : ranges) {
    const std::size_t colon = range.find(':');
    if (colon == std::string::npos) return "missing ':' in range: " + range;
    if (colon == 0) return "missing range start: " + range;
    if (colon == range.size() - 1) return "missing range end: " + range;
    // Both sides are parsed with base 0 and 32 bits.
    if (auto start = parse_uint(range.substr(0, colon), 0, 32); !start) {
      return "parse range start: " + start.error();
    }
    if (auto end = parse_uint(range.substr(colon + 1), 0, 32); !end) {
      return "parse range end: " + end.error();
    }
  }
  return std::nullopt;
}

BuildResult check_tun(const Node& tun, const Build& b) {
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
    // Deprecations are reported first, so a fatal one ends the check before the ranges are read.
    if (auto ok = report_deprecated(kTunAddressX, b.notes); !ok) return ok;
  }
  if (get_bool(tun, "gso")) {
    if (auto ok = report_deprecated(kTunGso, b.notes); !ok) return ok;
  }
  for (const std::string_view key : {"include_uid_range", "exclude_uid_range"}) {
    if (auto error = uid_range_error(get_strings(tun, key))) {
      return build_error("parse " + std::string(key) + ": " + *error);
    }
  }
  for (const std::string_view key : {"route_address_set", "route_exclude_address_set"}) {
    for (const auto& tag : get_strings(tun, key)) {
      // Each tag must name an existing rule set in the route.
      if (!b.rule_sets.contains(tag)) {
        return build_error("parse " + std::string(key) + ": rule-set not found: " + tag);
      }
    }
  }
  if (get_bool(tun, "auto_redirect")) {
    // auto_redirect needs auto_route on every platform, and it fails on every platform but Linux.
    if (!get_bool(tun, "auto_route"))
      return build_error("`auto_route` is required by `auto_redirect`");
    // Elsewhere sing-tun has no auto-redirect at all (os.ErrInvalid).
    if (!kLinux) return build_error("initialize auto-redirect: invalid argument");
  }
  return {};
}

// v2ray.NewClientTransport: QUIC needs TLS; ws, http and httpupgrade read their path as a URL
// path.
BuildResult check_transport(const Node* transport, bool has_tls) {
  // A missing transport needs no checks.
  if (transport == nullptr) return {};
  const std::string type = get_string(*transport, "type");
  // A quic transport needs TLS to be enabled on the outbound.
  if (type == "quic" && !has_tls) return build_error("create client transport: quic: TLS required");
  // Only ws, http and httpupgrade have a path to check.
  if (!one_of(type, {"ws", "http", "httpupgrade"})) return {};
  const std::string error = path_unescape_error(get_string(*transport, "path"));
  if (error.empty()) return {};
  return build_error("create client transport: " + type + ": parse path: " + error);
}

// mux.NewClientWithOptions.
BuildResult check_multiplex(const Node& multiplex) {
  // A disabled multiplex is not checked at all.
  if (!get_bool(multiplex, "enabled")) return {};
  const Node& brutal = object_at(multiplex, "brutal");
  if (get_bool(brutal, "enabled")) {
    // Mbps to bytes per second, against sing-mux's minimum of 64 KiB/s.
    const auto speed = [&](std::string_view key) {
      const Node* mbps = find(brutal, key);
      // 1 Mbps is 125000 bytes per second. up_mbps 1 gives 125000 and passes, 0.5 gives 62500 and
      // fails, and a missing value is 0 and fails.
      return (mbps != nullptr ? std::strtod(mbps->text.c_str(), nullptr) : 0.0) * 125000;
    };
    if (speed("up_mbps") < 65536) return build_error("brutal: invalid upload speed");
    if (speed("down_mbps") < 65536) return build_error("brutal: invalid download speed");
  }
  const std::string protocol = get_string(multiplex, "protocol");
  // An empty protocol passes.
  if (!one_of(protocol, {"", "h2mux", "smux", "yamux"})) {
    return build_error("unknown protocol: " + protocol);
  }
  return {};
}

BuildResult check_direct(const Node& outbound, const Build& b) {
  if (!get_string(outbound, "detour").empty()) {
    return build_error("`detour` is not supported in direct context");
  }
  // remote_is_domain is passed as true, so a direct outbound always goes through resolver
  // selection.
  if (auto ok = check_dialer(outbound, b, true, false); !ok) return ok;
  const Node* proxy_protocol = find(outbound, "proxy_protocol");
  // A nonzero proxy_protocol is refused outright.
  if (proxy_protocol != nullptr && std::strtod(proxy_protocol->text.c_str(), nullptr) != 0.0) {
    return build_error("Proxy Protocol is deprecated and removed in sing-box 1.6.0");
  }
  const Node* port = find(outbound, "override_port");
  if (!get_string(outbound, "override_address").empty() ||
      (port != nullptr && std::strtod(port->text.c_str(), nullptr) != 0.0)) {
    // Either override field reports the deprecation, which is fatal unless its variable allows it.
    return report_deprecated(kDestinationOverride, b.notes);
  }
  return {};
}

// vless.NewOutbound: dialer, TLS, transport, packet encoding, flow, multiplex.
BuildResult check_vless(const Node& outbound, const Build& b) {
  const std::string server = get_string(outbound, "server");
  // The dialer must resolve the server only when the server is a domain name.
  if (auto ok = check_dialer(outbound, b, is_domain_name(server), false); !ok) return ok;
  const Node* tls = find(outbound, "tls");
  if (auto ok = check_tls(tls, server, false, b.notes); !ok) return ok;
  // has_tls follows tls.enabled; a tls object without enabled counts as none.
  const bool has_tls = tls != nullptr && get_bool(*tls, "enabled");
  if (auto ok = check_transport(find(outbound, "transport"), has_tls); !ok) return ok;
  if (const Node* encoding = find(outbound, "packet_encoding")) {
    // Any packet_encoding outside the list is a panic rather than a plain error.
    if (!one_of(encoding->text, {"", "xudp", "packetaddr"})) {
      return std::unexpected(BuildFailure{BuildFailure::Kind::Panic, "unknown value"});
    }
  }
  const std::string flow = get_string(outbound, "flow");
  // Only an empty flow or "xtls-rprx-vision" is accepted.
  if (!one_of(flow, {"", "xtls-rprx-vision"})) return build_error("unsupported flow: " + flow);
  return check_multiplex(object_at(outbound, "multiplex"));
}

// Still a known type, so that its options decode, but refused when built.
constexpr std::string_view kShadowsocksRRemoved =
    "ShadowsocksR is deprecated and removed in sing-box 1.6.0";

// Only these four types have build checks; every other known type passes.
BuildResult check_outbound(const Node& outbound, const Build& b) {
  const std::string type = get_string(outbound, "type");
  if (type == "direct") return check_direct(outbound, b);
  if (type == "dns") return report_deprecated(kSpecialOutbounds, b.notes);
  if (type == "vless") return check_vless(outbound, b);
  if (type == "shadowsocksr") return build_error(std::string(kShadowsocksRRemoved));
  return {};
}

// A direct outbound whose decoded options equal the zero options (reflect.DeepEqual). A member
// holding a zero value leaves a plain field at zero, but sets a pointer field (`udp_fragment`:
// false is not empty); empty arrays and objects were dropped before decoding.
bool is_empty_direct(const Node& outbound) {
  if (get_string(outbound, "type") != "direct") return false;
  return std::all_of(outbound.members.begin(), outbound.members.end(), [](const Member& m) {
    // type and tag are not options, so they never make the outbound non-empty.
    if (m.key == "type" || m.key == "tag") return true;
    const Node& v = m.value;
    if (v.is(Kind::Null)) return true;
    // Pointer fields count as set once present, whatever their value.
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

// The first rule set a rule names that does not exist, sub-rules included.
std::optional<std::string> missing_rule_set(const Node& rule, const std::set<std::string>& tags) {
  // A logical rule looks only at its sub-rules, depth first, and reports the first missing tag.
  if (get_string(rule, "type") == "logical") {
    for (const auto& sub : array_at(rule, "rules")) {
      if (auto tag = missing_rule_set(sub, tags)) return tag;
    }
    return std::nullopt;
  }
  for (const auto& tag : get_strings(rule, "rule_set")) {
    if (!tags.contains(tag)) return tag;
  }
  return std::nullopt;
}

// The outbounds start once the outbounds they depend on (a dialer's detour, a group's members)
// have; when none can start any more, the first one left names the fault.
kv::Status start_outbounds(const std::vector<Node>& list,
                           const std::map<std::string, const Node*>& by_tag) {
  // An outbound depends on its detour and, for selector and urltest, on every listed member.
  const auto dependencies = [](const Node& outbound) {
    std::vector<std::string> out;
    if (const std::string detour = get_string(outbound, "detour"); !detour.empty()) {
      out.push_back(detour);
    }
    if (one_of(get_string(outbound, "type"), {"selector", "urltest"})) {
      for (const auto& member : get_strings(outbound, "outbounds")) out.push_back(member);
    }
    return out;
  };
  std::set<std::string> started;
  // Repeats passes until one starts nothing. Each pass starts every outbound whose dependencies
  // have all started; for a chain a -> b -> c listed in that order, c starts in the first pass, b
  // in the second and a in the third.
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string tag = tag_of(list[i], i);
      if (started.contains(tag)) continue;
      const auto needs = dependencies(list[i]);
      if (std::all_of(needs.begin(), needs.end(),
                      [&](const std::string& need) { return started.contains(need); })) {
        started.insert(tag);
        progress = true;
      }
    }
  }
  // For the first outbound left, its first unstarted dependency is followed until a tag repeats or
  // names no outbound.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (started.contains(tag_of(list[i], i))) continue;
    std::vector<std::string> tree{tag_of(list[i], i)};
    const Node* current = &list[i];
    while (true) {
      const auto needs = dependencies(*current);
      const auto problem = std::find_if(needs.begin(), needs.end(), [&](const std::string& need) {
        return !started.contains(need);
      });
      std::string chain;
      for (const auto& tag : tree) chain += tag + " -> ";
      // For a detouring to b and b detouring to a, the message is "circular outbound dependency: a
      // -> b -> a".
      if (std::find(tree.begin(), tree.end(), *problem) != tree.end()) {
        return kv::fail("circular outbound dependency: " + chain + *problem);
      }
      const auto next = by_tag.find(*problem);
      if (next == by_tag.end()) {
        return kv::fail("dependency[" + *problem + "] not found for outbound[" + tree.back() + "]");
      }
      tree.push_back(*problem);
      current = next->second;
    }
  }
  return {};
}

}  // namespace

kv::Result<Node> decode_options(const Node& root, std::string_view text) {
  // The root must be an object or null; any other kind fails before the walk.
  if (!root.is(Kind::Null) && !root.is(Kind::Object)) {
    return kv::fail(cannot_unmarshal(root, "option._Options"));
  }
  Decoder decoder(text);
  if (auto error = decoder.document(root)) return kv::fail(*error);
  // A null root passes the walk and becomes an empty object.
  if (root.is(Kind::Null)) return Node(Kind::Object);
  const auto& inbounds = array_at(root, "inbounds");
  // Inbound tags are unique on their own.
  if (auto tag = duplicate_tag({&inbounds}); !tag.empty()) {
    return kv::fail("duplicate inbound tag: " + tag);
  }
  const auto& outbounds = array_at(root, "outbounds");
  const auto& endpoints = array_at(root, "endpoints");
  // Outbounds and endpoints share one tag space.
  if (auto tag = duplicate_tag({&outbounds, &endpoints}); !tag.empty()) {
    return kv::fail("duplicate outbound/endpoint tag: " + tag);
  }
  return effective_document(root);
}

// box.New's order: log, certificate store, network manager, router (rules and rule sets), DNS
// servers, DNS rules, inbounds, outbounds, NTP.
std::expected<void, BuildFailure> build_service(const Node& document, std::vector<Note>& notes) {
  static const Node kEmpty(Kind::Object);
  const Node& root = document.is(Kind::Object) ? document : kEmpty;
  // DNS and rule-set tags are collected from the whole document before any check runs.
  const Build b{root, notes, dns_server_tags(root), rule_set_tags(root)};

  const std::string level = get_string(object_at(root, "log"), "level");
  // An empty level passes, and so does each listed name.
  if (!one_of(level,
              {"", "trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"})) {
    return build_error("create log factory: parse log level: unknown log level: " + level);
  }

  const std::string store = get_string(object_at(root, "certificate"), "store");
  if (!one_of(store, {"", "system", "mozilla", "none"})) {
    return build_error("unknown certificate store: " + store);
  }

  const Node& route = object_at(root, "route");
  if (auto ok = prefixed(check_network_manager(route), "initialize network manager"); !ok) {
    return ok;
  }
  if (auto ok = prefixed(check_router(b), "initialize router"); !ok) return ok;
  // No prefix is added here, because check_dns_servers adds "initialize DNS server[i]" itself.
  if (auto ok = check_dns_servers(b); !ok) return ok;

  const auto& dns_rules = array_at(object_at(root, "dns"), "rules");
  for (std::size_t i = 0; i < dns_rules.size(); ++i) {
    const std::string context = "initialize dns router: parse dns rule[" + std::to_string(i) + "]";
    if (auto ok = prefixed(check_rule(dns_rules[i], b, true), context); !ok) return ok;
  }

  const auto& inbounds = array_at(root, "inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    const std::string type = get_string(inbounds[i], "type");
    const std::string context = "initialize inbound[" + std::to_string(i) + "]";
    // A shadowsocksr inbound decodes, but it is refused when built.
    if (type == "shadowsocksr")
      return build_error(context + ": " + std::string(kShadowsocksRRemoved));
    // Only tun inbounds have build checks.
    if (type != "tun") continue;
    if (auto ok = prefixed(check_tun(inbounds[i], b), context); !ok) return ok;
  }

  const auto& outbounds = array_at(root, "outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const std::string context = "initialize outbound[" + std::to_string(i) + "]";
    if (auto ok = prefixed(check_outbound(outbounds[i], b), context); !ok) return ok;
  }

  const Node& ntp = object_at(root, "ntp");
  if (get_bool(ntp, "enabled")) {
    // The NTP dialer resolves its server only when the server is a domain name.
    const bool named = is_domain_name(get_string(ntp, "server"));
    if (auto ok = prefixed(check_dialer(ntp, b, named, false), "create NTP service"); !ok) {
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
    // emplace keeps the first entry for a tag, so an endpoint never replaces an outbound of the
    // same tag.
    outbounds.emplace(tag_of(outbound_list[i], i), &outbound_list[i]);
  }
  const auto& endpoint_list = array_at(root, "endpoints");
  for (std::size_t i = 0; i < endpoint_list.size(); ++i) {
    outbounds.emplace(tag_of(endpoint_list[i], i), &endpoint_list[i]);
  }
  const std::string final_outbound = get_string(object_at(root, "route"), "final");
  // An empty final needs no outbound.
  if (!final_outbound.empty() && !outbounds.contains(final_outbound)) {
    return kv::fail("default outbound not found: " + final_outbound);
  }
  if (auto ok = start_outbounds(outbound_list, outbounds); !ok) return ok;

  // DNS: the default server must exist, then each server starts and looks up its detour.
  const Node& dns = object_at(root, "dns");
  const std::string final_server = get_string(dns, "final");
  // The tags come from dns_server_tags, so an rcode server cannot be the default.
  if (!final_server.empty() && !dns_server_tags(root).contains(final_server)) {
    return kv::fail("default DNS server not found: " + final_server);
  }
  const auto& servers = array_at(dns, "servers");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string type = get_string(servers[i], "type");
    const std::string detour = get_string(servers[i], "detour");
    // Untyped servers and servers without a detour are skipped.
    if (type.empty() || detour.empty()) continue;
    const std::string name = "start dns/" + type + "[" + tag_of(servers[i], i) + "]";
    const auto target = outbounds.find(detour);
    if (target == outbounds.end()) {
      // A missing detour fails only for https; other types skip it.
      if (type == "https") return kv::fail(name + ": outbound detour not found: " + detour);
      continue;
    }
    // A detour to a direct outbound with no options set fails.
    if (is_empty_direct(*target->second)) {
      return kv::fail(name + ": detour to an empty direct outbound makes no sense");
    }
  }

  // The DNS router starts its rules: their rule sets must exist.
  const auto rule_sets = rule_set_tags(root);
  const auto& dns_rules = array_at(dns, "rules");
  for (std::size_t i = 0; i < dns_rules.size(); ++i) {
    // DNS rules are checked before the inbounds, and route rules after them.
    if (auto tag = missing_rule_set(dns_rules[i], rule_sets)) {
      return kv::fail("initialize DNS rule[" + std::to_string(i) +
                      "]: rule-set not found: " + *tag);
    }
  }

  // Inbounds: the TUN device is opened, then its network stack is set up.
  const auto& inbounds = array_at(root, "inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    if (get_string(inbounds[i], "type") != "tun") continue;
    const std::string name = "start inbound/tun[" + tag_of(inbounds[i], i) + "]";
    // knobs.tun_denied fails the first tun inbound, before its stack is looked at.
    if (knobs.tun_denied)
      return kv::fail(name + ": configure tun interface: operation not permitted");
    const std::string stack = get_string(inbounds[i], "stack");
    // An empty stack passes.
    if (!one_of(stack, {"", "system", "gvisor", "mixed"})) {
      return kv::fail(name + ": unknown stack: " + stack);
    }
  }

  // After the inbounds, the router starts its rules.
  const auto& rules = array_at(object_at(root, "route"), "rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Route rules are checked last, after the inbounds.
    if (auto tag = missing_rule_set(rules[i], rule_sets)) {
      return kv::fail("initialize rule[" + std::to_string(i) + "]: rule-set not found: " + *tag);
    }
  }
  return {};
}

LogSettings log_settings(const Node& document) {
  static const Node kEmpty(Kind::Object);
  const Node& log = object_at(document.is(Kind::Object) ? document : kEmpty, "log");
  const std::string level = get_string(log, "level");
  // info is true for an empty level and for trace, debug and info; any other level gives false.
  return LogSettings{.disabled = get_bool(log, "disabled"),
                     .info = one_of(level, {"", "trace", "debug", "info"}),
                     .output = get_string(log, "output"),
                     .timestamp = get_bool(log, "timestamp")};
}

// Devices without interface_name are numbered among unnamed tun inbounds only, so two of them
// start at tun0 and tun1 even with a named one between them.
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
