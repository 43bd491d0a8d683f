#include "engine/kill_switch_config.h"

#include <nlohmann/json.hpp>

#include "util/json_strict.h"

namespace kv::engine {

std::string build_kill_switch_config() {
  using json = nlohmann::json;
  json tun = {{"address", {"172.19.0.1/30"}}, {"auto_route", true}, {"stack", "system"},
              {"strict_route", true},         {"tag", "tun-in"},    {"type", "tun"}};
  json doc = {
      {"inbounds", json::array({tun})},
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"outbounds", json::array({{{"tag", "block"}, {"type", "block"}}})},
      {"route", {{"auto_detect_interface", true}, {"final", "block"}}},
  };
  return kv::json::dump_pretty(doc);
}

}  // namespace kv::engine
