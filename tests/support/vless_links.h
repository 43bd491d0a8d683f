// A table of "vless://" links that covers what servers hand out: every security (none, tls,
// reality) with every transport (tcp, ws, grpc, http, httpupgrade) on IPv4, IPv6 and named
// servers, then flows, uTLS fingerprints, ALPN lists, sni/peer, odd ports and escapes; the
// split-tunnel settings each link's document is built under; and links whose own values sing-box
// refuses, with the words of its refusal. Shared by the tests that let sing-box judge documents.
#pragma once

#include <string>
#include <vector>

#include "records/settings.h"

namespace kv::testing {

inline constexpr const char* kLinkUuid = "0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6";
// A REALITY public key as servers publish it: 32 bytes, unpadded base64url.
inline constexpr const char* kLinkRealityKey = "XvXy-2BbaaKfbhH_9DewO6fylVJVxeIkcT2LWpDabE0";

// Links whose documents sing-box must accept.
inline std::vector<std::string> valid_vless_links() {
  const std::string user = std::string("vless://") + kLinkUuid + "@";
  const std::vector<std::string> servers = {"203.0.113.10:443", "[2001:DB8:0:0:0:0:0:1]:8443",
                                            "vpn.example.net"};
  const std::string reality = std::string("security=reality&sni=www.example.com&fp=chrome&pbk=") +
                              kLinkRealityKey + "&sid=ab12";
  const std::vector<std::string> securities = {"security=none", "security=tls&sni=vpn.example.net",
                                               reality};
  const std::vector<std::string> transports = {
      "type=tcp",
      "type=ws&path=%2Fws&host=vpn.example.net",
      "type=grpc&serviceName=vless-grpc",
      "type=http&path=%2Fh2&host=vpn.example.net",
      "type=httpupgrade&path=%2Fup&host=vpn.example.net",
  };
  std::vector<std::string> links;
  for (const std::string& server : servers) {
    for (const std::string& security : securities) {
      for (const std::string& transport : transports) {
        links.push_back(user + server + "?" + security + "&" + transport + "#name");
      }
    }
  }

  const std::string tls = user + "203.0.113.10:443?security=tls&";
  for (const char* fp : {"chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                         "chrome_pq", "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq",
                         "ios", "android", "random", "randomized"}) {
    links.push_back(tls + "fp=" + fp);
  }
  const std::vector<std::string> tls_options = {
      "flow=xtls-rprx-vision",
      "alpn=h2,http%2F1.1",
      "alpn=h2%2C%20http%2F1.1%2C%2C",
      "alpn=%2C",
      "alpn=",
      "sni=",
      "sni=&peer=peer.example.net",
      "peer=peer.example.net",
      "sni=%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84",
      "insecure=1",
      "insecure=0&allowInsecure=1",
      "insecure=true",
      "fp=",
      "packetEncoding=xudp",
      "packetEncoding=packetaddr",
      "packetEncoding=",
  };
  for (const std::string& option : tls_options) links.push_back(tls + option);

  const std::string real = user + "198.51.100.7?security=reality&fp=firefox&pbk=" + kLinkRealityKey;
  for (const char* option :
       {"", "&sid=", "&sid=0123456789abcdef", "&sid=ab", "&flow=", "&flow=xtls-rprx-vision",
        "&sni=www.example.org", "&type=grpc&service_name=svc",
        "&type=grpc&serviceName=&service_name=x"}) {
    links.push_back(real + option);
  }

  // Ports, hosts and escapes.
  for (const char* rest :
       {"203.0.113.10:1", "203.0.113.10:65535", "203.0.113.10:", "203.0.113.10:0443",
        "[2001:db8::7]", "[::ffff:192.0.2.1]:443", "Vpn.Example.NET:443",
        "xn--e1afmkfd.xn--p1ai:443", "10.0.0.07", "256.1.1.1", "203.0.113.10/some/path"}) {
    links.push_back(user + rest + "?security=tls");
  }
  for (const char* query :
       {"type=ws&path=%2Fws%3Fed%3D2048", "type=ws&path=/a+b%20c",
        "type=ws&host=", "type=ws&path=", "type=http&host=a.example,b.example", "type=httpupgrade",
        "type=grpc", "type=grpc&serviceName=a%2Fb", "type=WS", "type=quic", "security=TLS",
        "security=xtls", "flow=xtls-rprx-vision", "encryption=none&x=1",
        "type=ws&path=%2Fws&path=%2Fsecond", "type=ws&path=%E2%82%AC"}) {
    links.push_back(user + "203.0.113.10?" + query);
  }
  links.push_back("vless://" + std::string("user%20name") + "@203.0.113.10?security=tls");
  links.push_back("vless://" + std::string(kLinkUuid) + ":secret@203.0.113.10");
  links.push_back("vless://" + std::string(kLinkUuid) + "@203.0.113.10\n");
  return links;
}

// The split-tunnel settings a document is built under: off, each mode with names, and on with
// blank names only.
inline std::vector<records::VpnSettings> split_tunnel_variants() {
  std::vector<records::VpnSettings> variants(5);
  const std::vector<std::string> names = {" firefox ", "Telegram.EXE", "/usr/bin/curl", "  "};
  variants[1].split_tunnel = {true, records::SplitTunnelMode::exclude, names};
  variants[2].split_tunnel = {true, records::SplitTunnelMode::include, names};
  variants[3].split_tunnel = {true, records::SplitTunnelMode::include, {" ", "\t"}};
  variants[4].split_tunnel = {false, records::SplitTunnelMode::include, names};
  return variants;
}

// A link whose own values sing-box refuses, and words its refusal must hold.
struct RefusedLink {
  std::string uri;
  std::string words;
};

inline std::vector<RefusedLink> refused_vless_links() {
  const std::string tls = std::string("vless://") + kLinkUuid + "@203.0.113.10?security=tls&";
  const std::string real =
      std::string("vless://") + kLinkUuid + "@203.0.113.10?security=reality&fp=chrome&";
  return {
      {real + "pbk=AAAA", "invalid public_key"},
      {real + "pbk=not-a-key", "decode public_key: illegal base64 data"},
      {real + "pbk=%25%25%25", "decode public_key: illegal base64 data"},
      {real + "pbk=" + kLinkRealityKey + "&sid=abc", "decode short_id"},
      {real + "pbk=" + kLinkRealityKey + "&sid=zz", "decode short_id"},
      {std::string("vless://") + kLinkUuid +
           "@203.0.113.10?security=reality&pbk=" + kLinkRealityKey,
       "uTLS is required by reality client"},
      {tls + "fp=netscape", "unknown uTLS fingerprint: netscape"},
      {tls + "flow=xtls-rprx-direct", "unsupported flow: xtls-rprx-direct"},
      {tls + "type=ws&path=%25zz", "invalid URL escape"},
      {tls + "type=httpupgrade&path=%25", "invalid URL escape"},
  };
}

// Links that make sing-box panic while it checks the document.
inline std::vector<std::string> panicking_vless_links() {
  const std::string user = std::string("vless://") + kLinkUuid + "@203.0.113.10?";
  return {
      user + "packetEncoding=none",
      user + "packetEncoding=packet",
      user + "security=reality&fp=chrome&pbk=" + kLinkRealityKey + "&sid=0123456789abcdef01",
  };
}

}  // namespace kv::testing
