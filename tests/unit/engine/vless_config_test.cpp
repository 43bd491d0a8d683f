#include "engine/vless_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/kill_switch_config.h"

namespace kv::engine {
namespace {

using nlohmann::json;
using platform::ProcessNameRule;
using records::SplitTunnelMode;
using records::VpnSettings;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KV_FIXTURES_DIR) + "/config/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The Windows rule: the documents below are the ones the Windows program writes.
constexpr ProcessNameRule kExe = ProcessNameRule::exe_suffix;

json build(const std::string& uri, const VpnSettings& settings = {}, ProcessNameRule rule = kExe) {
  auto text = build_vless_config(uri, settings, rule);
  EXPECT_TRUE(text.has_value()) << uri << ": " << text.error();
  return text ? json::parse(*text) : json();
}

json outbound(const std::string& uri) {
  return build(uri)["outbounds"][0];
}

TEST(VlessConfig, WrittenFormsMatchFixturesByteForByte) {
  EXPECT_EQ(
      *build_vless_config("vless://0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@vpn.example.net", {}, kExe),
      fixture("tunnel-minimal.json"));

  VpnSettings settings;
  settings.split_tunnel = {true, SplitTunnelMode::include, {" \t", "app", "X.EXE", " y.exe\u00a0"}};
  EXPECT_EQ(*build_vless_config("vless://a%20b@[2001:DB8:0:0:0:0:0:1]:8443/path?security=reality"
                                "&fp=chrome&pbk=PBK&sid=ab12&alpn=h2,%20http/1.1,,&type=grpc"
                                "&serviceName=svc&flow=&insecure=0&allowInsecure=1#frag",
                                settings, kExe),
            fixture("tunnel-full.json"));

  // The HTTP transport takes a list of hosts, the HTTP-upgrade transport a single one.
  for (const std::string type : {"http", "httpupgrade"}) {
    const std::string path = type == "http" ? "/h2" : "/up";
    EXPECT_EQ(*build_vless_config("vless://0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@vpn.example.net"
                                  "?security=tls&type=" +
                                      type + "&host=cdn.example.net&path=" + path,
                                  {}, kExe),
              fixture("tunnel-" + type + ".json"))
        << type;
  }
}

TEST(VlessConfig, RejectsWithTheFirstFailingTest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Unsupported connection URI (expected vless://)"},
      {"VLESS://u@h", "Unsupported connection URI (expected vless://)"},
      {" vless://u@h", "Unsupported connection URI (expected vless://)"},
      {"vless:/", "Unsupported connection URI (expected vless://)"},
      {"vless://vpn.example.net:443", "Missing UUID in vless URI"},
      {"vless://@vpn.example.net", "Missing UUID in vless URI"},
      {"vless://", "Missing UUID in vless URI"},
      {"vless://u@h:65536", "Invalid vless URI: invalid port number"},
      {"vless://u@h:44x", "Invalid vless URI: invalid port number"},
      {"vless://u@:443", "Invalid vless URI: empty host"},
      {"vless://u@[::1", "Invalid vless URI: invalid IPv6 address"},
      {"vless://u@[1:2:3]", "Invalid vless URI: invalid IPv6 address"},
      {"vless://u@ho<st", "Invalid vless URI: invalid domain character"},
  };
  for (const auto& [uri, error] : cases) {
    auto result = build_vless_config(uri, {}, kExe);
    ASSERT_FALSE(result.has_value()) << uri;
    EXPECT_EQ(result.error(), error) << uri;
  }
}

TEST(VlessConfig, PlainUriGivesOnlyTheFixedOutboundMembers) {
  json out = outbound("vless://u%41@10.0.0.7\n");
  EXPECT_EQ(out, json::parse(R"({"packet_encoding":"xudp","server":"10.0.0.7","server_port":443,
                                 "tag":"proxy","type":"vless","uuid":"u%41"})"));
  json ports = outbound("vless://u@h:0");
  EXPECT_EQ(ports["server_port"], 0);
  EXPECT_EQ(outbound("vless://u@h:65535/x")["server_port"], 65535);
  EXPECT_EQ(outbound("vless://u@h:")["server_port"], 443);
}

TEST(VlessConfig, ServerRuleSuitsTheKindOfHost) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"vless://u@10.0.0.7", {{"ip_cidr", {"10.0.0.7/32"}}, {"outbound", "direct"}}},
      {"vless://u@[2001:DB8::0:1]", {{"ip_cidr", {"2001:db8::1/128"}}, {"outbound", "direct"}}},
      {"vless://u@Vpn.Example.net", {{"domain", {"Vpn.Example.net"}}, {"outbound", "direct"}}},
      {"vless://u@10.0.0.07", {{"domain", {"10.0.0.07"}}, {"outbound", "direct"}}},
      {"vless://u@256.1.1.1", {{"domain", {"256.1.1.1"}}, {"outbound", "direct"}}},
  };
  for (const auto& [uri, rule] : cases) EXPECT_EQ(build(uri)["route"]["rules"][0], rule) << uri;
  json ipv6 = outbound("vless://u@[2001:DB8:0:0:0:0:0:1]?security=tls");
  EXPECT_EQ(ipv6["server"], "[2001:db8::1]");
  EXPECT_EQ(ipv6["tls"]["server_name"], "[2001:db8::1]");
}

TEST(VlessConfig, SecurityAndFlow) {
  EXPECT_EQ(outbound("vless://u@h?security=reality")["flow"], "xtls-rprx-vision");
  EXPECT_EQ(outbound("vless://u@h?security=reality&flow=")["flow"], "xtls-rprx-vision");
  EXPECT_EQ(outbound("vless://u@h?security=reality&flow=x")["flow"], "x");
  EXPECT_FALSE(outbound("vless://u@h?security=tls").contains("flow"));
  json upper = outbound("vless://u@h?security=REALITY");
  EXPECT_FALSE(upper.contains("tls"));
  EXPECT_FALSE(upper.contains("flow"));
  EXPECT_EQ(outbound("vless://u@h?security=tls")["tls"],
            json::parse(R"({"enabled":true,"server_name":"h"})"));
  EXPECT_EQ(outbound("vless://u@h?security=reality&pbk=&sid=")["tls"]["reality"],
            json::parse(R"({"enabled":true})"));
  EXPECT_EQ(outbound("vless://u@h?packetEncoding=packetaddr")["packet_encoding"], "packetaddr");
  EXPECT_EQ(outbound("vless://u@h?packetEncoding=")["packet_encoding"], "xudp");
}

TEST(VlessConfig, TlsParameters) {
  auto tls = [](const std::string& query) {
    return outbound("vless://u@h?security=tls&" + query)["tls"];
  };
  EXPECT_EQ(tls("sni=&peer=p")["server_name"], "");
  EXPECT_EQ(tls("peer=p")["server_name"], "p");
  EXPECT_EQ(tls("sni=a&sni=b")["server_name"], "b");
  EXPECT_EQ(tls("sni=a+b%2Bc")["server_name"], "a b+c");
  EXPECT_EQ(tls("alpn=h2,%20http/1.1,,")["alpn"], json({"h2", "http/1.1"}));
  EXPECT_EQ(tls("alpn=,")["alpn"], json::array());
  EXPECT_FALSE(tls("alpn=").contains("alpn"));
  EXPECT_FALSE(tls("insecure=true").contains("insecure"));
  EXPECT_EQ(tls("insecure=0&allowInsecure=1")["insecure"], true);
  EXPECT_FALSE(tls("fp=").contains("utls"));
  EXPECT_EQ(tls("fp=firefox")["utls"], json::parse(R"({"enabled":true,"fingerprint":"firefox"})"));
}

TEST(VlessConfig, Transports) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"type=ws&host=cdn&path=/ws",
       {{"headers", {{"Host", "cdn"}}}, {"path", "/ws"}, {"type", "ws"}}},
      {"type=ws", {{"type", "ws"}}},
      {"type=httpupgrade&path=/u", {{"path", "/u"}, {"type", "httpupgrade"}}},
      {"type=httpupgrade&host=", {{"host", ""}, {"type", "httpupgrade"}}},
      {"type=http&host=a&path=", {{"host", {"a"}}, {"path", ""}, {"type", "http"}}},
      {"type=grpc&serviceName=&service_name=s", {{"service_name", ""}, {"type", "grpc"}}},
      {"type=grpc&service_name=s", {{"service_name", "s"}, {"type", "grpc"}}},
      {"type=grpc", {{"type", "grpc"}}},
  };
  for (const auto& [query, transport] : cases) {
    EXPECT_EQ(outbound("vless://u@h?" + query)["transport"], transport) << query;
  }
  EXPECT_FALSE(outbound("vless://u@h?type=tcp").contains("transport"));
  EXPECT_FALSE(outbound("vless://u@h?type=WS").contains("transport"));
}

TEST(VlessConfig, SplitTunnelRule) {
  VpnSettings settings;
  settings.split_tunnel = {
      true, SplitTunnelMode::exclude, {"  ", "telegram", "CHROME.EXE", " game.exe "}};
  json route = build("vless://u@h", settings)["route"];
  ASSERT_EQ(route["rules"].size(), 5u);
  EXPECT_EQ(route["rules"][3], json::parse(R"({"outbound":"direct",
            "process_name":["telegram.exe","CHROME.EXE","game.exe"]})"));
  EXPECT_EQ(route["rules"][4], json::parse(R"({"ip_is_private":true,"outbound":"direct"})"));
  EXPECT_EQ(route["final"], "proxy");
  EXPECT_EQ(route["find_process"], true);

  settings.split_tunnel.split_tunnel_mode = SplitTunnelMode::include;
  route = build("vless://u@h", settings)["route"];
  EXPECT_EQ(route["rules"][3]["outbound"], "proxy");
  EXPECT_EQ(route["final"], "direct");

  for (auto split : {records::SplitTunnelSettings{true, SplitTunnelMode::include, {" ", "\u3000"}},
                     records::SplitTunnelSettings{false, SplitTunnelMode::include, {"a"}}}) {
    settings.split_tunnel = split;
    route = build("vless://u@h", settings)["route"];
    EXPECT_EQ(route["rules"].size(), 4u);
    EXPECT_FALSE(route.contains("find_process"));
    EXPECT_EQ(route["final"], "proxy");
  }
}

// Linux: sing-box compares a program's file name as it is, so an entry is matched by its base
// name and never gets ".exe" (with it, split tunnelling would match nothing).
TEST(VlessConfig, SplitTunnelOnLinuxMatchesTheFileNameAsGiven) {
  VpnSettings settings;
  settings.split_tunnel = {true,
                           SplitTunnelMode::exclude,
                           {" \t", "/usr/lib/firefox/firefox", " telegram-desktop\u00a0",
                            "Game.EXE", "/opt/tools/", "/opt/My App/run me "}};
  EXPECT_EQ(*build_vless_config("vless://0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@vpn.example.net",
                                settings, ProcessNameRule::base_name),
            fixture("tunnel-split-base-name.json"));

  // The same entries under the Windows rule keep their text and gain ".exe".
  const json rule = build("vless://u@h", settings, kExe)["route"]["rules"][3];
  EXPECT_EQ(rule["process_name"],
            json::parse(R"(["/usr/lib/firefox/firefox.exe","telegram-desktop.exe","Game.EXE",
                            "/opt/tools/.exe","/opt/My App/run me.exe"])"));
}

TEST(VlessConfig, ProcessNameRules) {
  struct Case {
    std::string entry;
    std::optional<std::string> exe_suffix;
    std::optional<std::string> base_name;
  };
  const std::vector<Case> cases = {
      {" \t\n", std::nullopt, std::nullopt},
      {"C:\\Apps\\tool", "C:\\Apps\\tool.exe", "C:\\Apps\\tool"},
      {"\u00a0Tool.Exe\u2003", "Tool.Exe", "Tool.Exe"},
      {"x.exe.bak", "x.exe.bak.exe", "x.exe.bak"},
      {"/usr/bin/curl", "/usr/bin/curl.exe", "curl"},
      {"/usr/bin/ curl ", "/usr/bin/ curl.exe", "curl"},
      {"/usr/bin/", "/usr/bin/.exe", std::nullopt},
      {"/", "/.exe", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::normalize_process_name(c.entry, ProcessNameRule::exe_suffix), c.exe_suffix)
        << c.entry;
    EXPECT_EQ(platform::normalize_process_name(c.entry, ProcessNameRule::base_name), c.base_name)
        << c.entry;
  }
}

TEST(VlessConfig, Helpers) {
  EXPECT_EQ(split_alpn_list(" a ,\u00a0b\u00a0,,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_alpn_list("").empty());
  EXPECT_EQ(service_name_param({{"service_name", "b"}}), "b");
  EXPECT_EQ(service_name_param({}), std::nullopt);
}

TEST(VlessConfig, PreviewUsesTheCurrentSettings) {
  VpnSettings settings;
  settings.split_tunnel = {true, SplitTunnelMode::exclude, {"a"}};
  records::VpnSettingsState state(settings);
  for (ProcessNameRule rule : {ProcessNameRule::exe_suffix, ProcessNameRule::base_name}) {
    auto preview = vpn_build_config_preview("vless://u@h", state, rule);
    ASSERT_TRUE(preview);
    EXPECT_EQ(*preview, *build_vless_config("vless://u@h", settings, rule));
  }
  EXPECT_EQ(vpn_build_config_preview("http://x", state, kExe).error(),
            "Unsupported connection URI (expected vless://)");
}

TEST(KillSwitchConfig, IsTheFixedDocument) {
  const std::string first = build_kill_switch_config();
  EXPECT_EQ(first, build_kill_switch_config());
  EXPECT_EQ(first, fixture("kill-switch.json"));
  EXPECT_EQ(first.size(), 420u);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 27);
}

}  // namespace
}  // namespace kv::engine
