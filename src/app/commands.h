// The command dispatcher: the page's thirteen commands, their arguments and replies. Synchronous
// commands run on the calling (main) thread; asynchronous ones on the engine's worker pool.
// `app_platform` answers the system's name ("windows", "linux"), which the page sends to the
// account service and words its texts by.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_context.h"
#include "platform/autostart.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace kv::app {

// One call from the page: its arguments as read by the strict reader (so that a repeated key
// can still be seen), or a raw byte payload.
struct CommandCall {
  std::string name;
  json::StrictDocument args;
  bool raw_bytes = false;

  // The call with arguments given as JSON text (which must parse; an object is expected).
  static CommandCall from_text(std::string name, std::string_view args_json,
                               bool raw_bytes = false);
};

// The answer: a JSON value (keys in the record's order), or the error text the page's call
// rejects with.
using Reply = std::expected<nlohmann::ordered_json, std::string>;
using Respond = std::function<void(Reply)>;

// What the commands work with: the engine's context, complete (its records loaded) before the
// first command can arrive.
struct CommandServices {
  std::shared_ptr<engine::EngineContext> engine;
  std::shared_ptr<platform::Autostart> autostart;
};

// Takes the call when it names one of the thirteen commands (true) and answers through `respond`
// (at once for a synchronous command, later from a worker for an asynchronous one); gives false
// for any other name, without answering.
bool invoke_handler(const CommandServices& services, const CommandCall& call, Respond respond);

}  // namespace kv::app
