/*
 * Turns one call from the page into a reply. invoke_handler first matches the name against six
 * asynchronous commands; each is handed to the engine's worker pool as a job whose result is
 * passed to respond. Any other name goes to run_sync, which answers seven commands on the calling
 * thread, or gives nothing for an unknown name. Arguments reads named keys from the call's strict
 * document and rejects bytes payloads, missing keys and wrong types, each with one shared message
 * prefix. null_or_error maps a Status to JSON null or to its error text.
 */
#include "app/commands.h"

#include <array>

#include "engine/connection.h"
#include "engine/vless_config.h"
#include "platform/path_text.h"
#include "platform/system_name.h"
#include "records/profile.h"
#include "records/settings.h"
#include "util/json_strict.h"

namespace kv::app {
namespace {

using ojson = nlohmann::ordered_json;

// The JSON reader's description of a value that has the wrong type.
std::string describe(const ojson& value) {
  // Signed and unsigned integers share one wording. Arrays are "sequence", and every other type,
  // objects included, falls through to "map". dump() gives the value's JSON text, so a string
  // keeps its quotes: the value x reads as string "x".
  switch (value.type()) {
    case ojson::value_t::null:
      return "null";
    case ojson::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case ojson::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case ojson::value_t::string:
      return "string " + value.dump();
    case ojson::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Reads the page's arguments of one call, in the order the command declares them.
class Arguments {
 public:
  // Holds a reference to the call, so it must not outlive that call; the asynchronous jobs build
  // theirs from their own copy.
  explicit Arguments(const CommandCall& call) : call_(call) {}

  Result<std::string> required_text(std::string_view key) const {
    // The bytes check comes before the lookup, so a bytes payload is reported as such and not as a
    // missing key, even though find also gives null for it.
    if (call_.raw_bytes) return invalid(key, bytes_text(key));
    const ojson* value = find(key);
    if (value == nullptr) {
      return invalid(key, "command " + call_.name + " missing required key " + std::string(key));
    }
    if (!value->is_string())
      return invalid(key, "invalid type: " + describe(*value) + ", expected a string");
    return value->get<std::string>();
  }

  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    if (call_.raw_bytes) return invalid(key, bytes_text(key));
    const ojson* value = find(key);
    // An explicit null counts as absent and gives an empty optional rather than an error.
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string())
      return invalid(key, "invalid type: " + describe(*value) + ", expected a string");
    return std::optional<std::string>(value->get<std::string>());
  }

  Result<records::VpnSettings> settings(std::string_view key) const {
    if (call_.raw_bytes) return invalid(key, bytes_text(key));
    if (find(key) == nullptr) {
      return invalid(key, "command " + call_.name + " missing required key " + std::string(key));
    }
    // Presence is checked first, so a missing key gets the same wording as in required_text. The
    // value itself is read by records::read_settings at the JSON pointer of the key, and its error
    // gets the common prefix.
    auto read = records::read_settings(call_.args, json::child_pointer("", key));
    if (!read) return invalid(key, read.error());
    return read;
  }

 private:
  const ojson* find(std::string_view key) const {
    // Arguments that are not an object make every key read as missing; this includes an empty
    // document left by from_text when the text did not parse.
    if (call_.raw_bytes || !call_.args.value.is_object()) return nullptr;
    auto it = call_.args.value.find(key);
    return it == call_.args.value.end() ? nullptr : &*it;
  }

  std::string bytes_text(std::string_view key) const {
    return "command " + call_.name + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
  }

  // Example: the number 5 given as connectionUri to vpn_connect reads as invalid args
  // `connectionUri` for command `vpn_connect`: invalid type: integer `5`, expected a string.
  std::unexpected<std::string> invalid(std::string_view key, const std::string& reason) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + call_.name +
                "`: " + reason);
  }

  const CommandCall& call_;
};

Reply null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return ojson(nullptr);
}

template <class Job>
void run_async(const CommandServices& services, Respond respond, Job job) {
  services.engine->worker_pool->submit(
      [respond = std::move(respond), job = std::move(job)]() mutable { respond(job()); });
}

// The synchronous commands; nothing for a name that is none of them.
std::optional<Reply> run_sync(const CommandServices& services, const CommandCall& call) {
  const std::string& name = call.name;
  const auto& engine = *services.engine;
  Arguments args(call);
  if (name == "vpn_is_connected") {
    // Connected: a child is held and it is not the kill switch.
    if (!engine::is_singbox_running(*engine.singbox)) return ojson(false);
    return ojson(!engine::is_kill_switch_active(*engine.singbox));
  }
  if (name == "vpn_is_kill_switch_active") {
    return ojson(engine::is_kill_switch_active(*engine.singbox));
  }
  if (name == "vpn_get_profile") {
    // The compact text of the current record is parsed back into an ordered value, so the reply
    // keeps the record's key order.
    return ojson::parse(records::profile_compact_form(records::current_profile(*engine.profile)));
  }
  if (name == "vpn_get_settings") {
    return ojson::parse(
        records::settings_compact_form(records::current_settings(*engine.settings)));
  }
  if (name == "vpn_set_settings") {
    auto settings = args.settings("settings");
    if (!settings) return fail(settings.error());
    return null_or_error(records::vpn_set_settings(*engine.dirs, *services.autostart,
                                                   std::move(*settings), *engine.settings));
  }
  if (name == "app_platform") {
    return ojson(std::string(platform::system_name()));
  }
  if (name == "vpn_build_config_preview") {
    auto uri = args.required_text("connectionUri");
    if (!uri) return fail(uri.error());
    auto label = args.optional_text("profileLabel");
    if (!label) return fail(label.error());
    auto config =
        engine::vpn_build_config_preview(*uri, *engine.settings, platform::process_name_rule());
    if (!config) return fail(config.error());
    return ojson(*config);
  }
  return std::nullopt;
}

}  // namespace

CommandCall CommandCall::from_text(std::string name, std::string_view args_json, bool raw_bytes) {
  CommandCall call{std::move(name), {}, raw_bytes};
  if (!raw_bytes) {
    // Text that fails the strict parse leaves args empty instead of failing here; the call then
    // fails later, on its first required key, as a missing key.
    if (auto doc = json::parse_strict(args_json)) call.args = std::move(*doc);
  }
  return call;
}

bool invoke_handler(const CommandServices& services, const CommandCall& call, Respond respond) {
  const std::string& name = call.name;
  const auto& engine = services.engine;

  // Asynchronous: the arguments are read on the worker, so every rejection arrives from there.
  if (name == "vpn_connect") {
    // The context's shared pointer and the call are both captured by copy, so both stay alive for
    // the worker after this function has returned.
    run_async(services, std::move(respond), [engine, call]() -> Reply {
      Arguments args(call);
      auto uri = args.required_text("connectionUri");
      if (!uri) return fail(uri.error());
      auto label = args.optional_text("profileLabel");
      if (!label) return fail(label.error());
      return null_or_error(engine::vpn_connect(engine, *uri, *label));
    });
    return true;
  }
  // On a worker: the save may wait for the key store.
  if (name == "vpn_save_profile") {
    run_async(services, std::move(respond), [engine, call]() -> Reply {
      Arguments args(call);
      auto uri = args.optional_text("connectionUri");
      if (!uri) return fail(uri.error());
      auto label = args.optional_text("profileLabel");
      if (!label) return fail(label.error());
      return null_or_error(records::vpn_save_profile(*engine->dirs, *engine->protection, *uri,
                                                     *label, *engine->profile));
    });
    return true;
  }
  if (name == "vpn_disconnect") {
    run_async(services, std::move(respond),
              [engine]() -> Reply { return null_or_error(engine::vpn_disconnect(engine)); });
    return true;
  }
  if (name == "singbox_start") {
    run_async(services, std::move(respond), [engine, call]() -> Reply {
      auto path = Arguments(call).required_text("configPath");
      if (!path) return fail(path.error());
      return null_or_error(engine::singbox_start(engine, platform::path_from_utf8(*path)));
    });
    return true;
  }
  // On a worker: it waits for a connect that is still in its start-up window.
  if (name == "singbox_stop") {
    run_async(services, std::move(respond),
              [engine]() -> Reply { return null_or_error(engine::singbox_stop(engine)); });
    return true;
  }
  if (name == "singbox_version") {
    run_async(services, std::move(respond), [engine]() -> Reply {
      auto version = engine::singbox_version(engine);
      if (!version) return fail(version.error());
      return ojson(*version);
    });
    return true;
  }

  // Synchronous, on this thread.
  std::optional<Reply> reply = run_sync(services, call);
  // An unknown name returns false without calling respond.
  if (!reply) return false;
  respond(std::move(*reply));
  return true;
}

}  // namespace kv::app
