// The wire format of the call bridge: reading the page's messages and writing the script that
// answers it.
#include "host/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::host {
namespace {

using ojson = nlohmann::ordered_json;

TEST(PageMessages, CallsAreReadWithTheirArguments) {
  auto ready = parse_page_message(R"({"kind":"ready"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->kind, PageRequest::Kind::ready);

  auto call = parse_page_message(
      R"({"kind":"invoke","id":12,"cmd":"vpn_set_settings",)"
      R"("args":{"settings":{"kill_switch":true,"kill_switch":false},"z":1,"a":2}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->kind, PageRequest::Kind::invoke);
  EXPECT_EQ(call->id, 12u);
  EXPECT_EQ(call->command, "vpn_set_settings");
  // Key order is kept, and a repeated key is reported relative to the arguments.
  EXPECT_EQ(json::dump_compact(call->args.value),
            R"({"settings":{"kill_switch":false},"z":1,"a":2})");
  EXPECT_EQ(call->args.repeated_keys, std::vector<std::string>{"/settings/kill_switch"});
  EXPECT_FALSE(call->raw_args);

  auto no_args = parse_page_message(R"({"kind":"invoke","id":1,"cmd":"vpn_disconnect"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args.value, ojson::object());

  // Bytes: base64 in "raw", the arguments then an empty object.
  auto bytes = parse_page_message(R"({"kind":"invoke","id":2,"cmd":"c","raw":"AP8Kaw=="})");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->raw_args, std::string("\x00\xff\x0a\x6b", 4));
  EXPECT_EQ(bytes->args.value, ojson::object());
}

TEST(PageMessages, BrokenMessagesAreRefused) {
  for (const char* text : {
           "not json",
           R"(["ready"])",
           R"({"id":1,"cmd":"x"})",
           R"({"kind":"shout"})",
           R"({"kind":"invoke","cmd":"x"})",
           R"({"kind":"invoke","id":-1,"cmd":"x"})",
           R"({"kind":"invoke","id":1,"cmd":7})",
       }) {
    SCOPED_TRACE(text);
    auto read = parse_page_message(text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("unreadable bridge message"));
  }
}

TEST(PageMessages, ACallWithUnreadableArgumentsKeepsItsIdSoItCanBeAnswered) {
  const std::string deep(200, '[');
  const std::string closing(200, ']');
  auto call = parse_page_message(R"({"kind":"invoke","id":9,"cmd":"vpn_connect","args":{"a":)" +
                                 deep + closing + "}}");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->id, 9u);
  EXPECT_EQ(call->command, "vpn_connect");
  EXPECT_EQ(call->args_error,
            "unreadable bridge message: invalid JSON: nesting deeper than 128 levels");

  // Bytes that are not base64 are the call's error too.
  for (const char* text : {R"({"kind":"invoke","id":1,"cmd":"x","raw":"A=B="})",
                           R"({"kind":"invoke","id":1,"cmd":"x","raw":"abc"})",
                           R"({"kind":"invoke","id":1,"cmd":"x","raw":5})"}) {
    auto bytes = parse_page_message(text);
    ASSERT_TRUE(bytes) << text;
    EXPECT_TRUE(bytes->args_error && bytes->args_error->starts_with("unreadable bridge message: "))
        << text;
    EXPECT_FALSE(bytes->raw_args);
  }

  // Without an id and a command there is nobody to answer: the message stays refused.
  for (const std::string& text : {R"({"kind":"invoke","cmd":"x","args":)" + deep + closing + "}",
                                  R"({"kind":"ready","x":)" + deep + closing + "}",
                                  R"({"kind":"invoke","id":1,"cmd":"x","args":)" + deep}) {
    EXPECT_FALSE(parse_page_message(text));
  }
  // A well-formed call carries no such error.
  EXPECT_FALSE(parse_page_message(R"({"kind":"invoke","id":1,"cmd":"x"})")->args_error);
}

TEST(PageScripts, RepliesEventsAndChannelMessagesBecomeOneCallEach) {
  EXPECT_EQ(render_page_script({PageMessage::Kind::reply, 7, true, "", R"({"a":[1,null]})"}),
            R"(window.__KARVESSA__&&window.__KARVESSA__._settle(7,true,{"a":[1,null]});)");
  EXPECT_EQ(render_page_script({PageMessage::Kind::reply, 8, false, "", R"("nope")"}),
            R"(window.__KARVESSA__&&window.__KARVESSA__._settle(8,false,"nope");)");
  // An event name is written as a JSON string, so no name can break out of the call.
  EXPECT_EQ(render_page_script({PageMessage::Kind::event, 0, true, R"(a"b</script>)", "true"}),
            R"(window.__KARVESSA__&&window.__KARVESSA__._event("a\"b</script>",true);)");
  EXPECT_EQ(
      render_page_script({PageMessage::Kind::channel, 3, true, "", R"({"event":"Finished"})"}),
      R"(window.__KARVESSA__&&window.__KARVESSA__._channel(3,{"event":"Finished"});)");
}

TEST(PageScripts, RepliesAreCompactAndInvalidTextIsRepaired) {
  std::vector<std::pair<bool, std::string>> delivered;
  {
    Responder responder([&](bool ok, std::string json) { delivered.emplace_back(ok, json); });
    responder.resolve(ojson{{"connection_uri", nullptr}, {"profile_label", "x\xff"}});
  }
  {
    Responder responder([&](bool ok, std::string json) { delivered.emplace_back(ok, json); });
    responder.reject("Command plugin:window|close not allowed by ACL");
  }
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], std::pair(true, std::string(R"({"connection_uri":null,"profile_label":"x)"
                                                      "\xef\xbf\xbd"
                                                      R"("})")));
  EXPECT_EQ(delivered[1],
            std::pair(false, std::string(R"("Command plugin:window|close not allowed by ACL")")));
}

// The script is compiled in from bridge.js: it must be there whole, and speak the names the
// native side uses.
TEST(PageScripts, TheBridgeScriptSpeaksTheNativeSidesNames) {
  const std::string_view script = bridge_script();
  EXPECT_TRUE(script.ends_with("})();\n")) << "cut short";
  for (std::string_view name :
       {kBridgeHandlerName, kChannelMarker, std::string_view("_settle"), std::string_view("_event"),
        std::string_view("_channel"), std::string_view("plugin:event|listen")}) {
    EXPECT_NE(script.find(name), std::string_view::npos) << name;
  }
}

TEST(PageScripts, OnlyTheScriptWithTheWindowsKeyIsHeard) {
  const std::string key = "5f0c2a9e7b41d3c8a6e2f19b0d4c7a35";
  const std::string script = bridge_script_with_sender_key(key);
  EXPECT_NE(script.find("const senderKey = \"" + key + "\";"), std::string::npos);
  EXPECT_EQ(script.size(), bridge_script().size() + key.size());

  const std::string ready = R"({"kind":"ready"})";
  EXPECT_EQ(strip_sender_key(key + ready, key), ready);
  for (const std::string& refused :
       {ready, key.substr(1) + ready, "x" + key + ready, key.substr(0, 8)}) {
    EXPECT_FALSE(strip_sender_key(refused, key)) << refused;
  }
  // Without a key nothing is heard.
  EXPECT_FALSE(strip_sender_key(ready, ""));
}

}  // namespace
}  // namespace kv::host
