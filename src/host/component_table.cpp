/*
 * Reads a call's arguments for components built as command tables, and answers calls from a
 * status. Each typed reader looks its key up through find_arg and words every rejection through
 * invalid_arg, so a missing key and a wrong type get messages of the same shape.
 * TableComponent::handle dispatches on the exact command name to the handler registered with add.
 */
#include "host/component_table.h"

namespace kv::host {
namespace {
using ojson = nlohmann::ordered_json;
}  // namespace

std::string invalid_arg(const ComponentCall& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command +
         "`: " + std::string(reason);
}

const ojson* find_arg(const ComponentCall& call, std::string_view key) {
  const ojson& args = call.invocation.args.value;
  // Arguments that are an array or a scalar have no keys, so every lookup on them reports the key
  // as absent.
  if (!args.is_object()) return nullptr;
  auto found = args.find(std::string(key));
  return found == args.end() ? nullptr : &*found;
}

Result<std::string> required_string(const ComponentCall& call, std::string_view key) {
  const ojson* value = find_arg(call, key);
  if (value == nullptr) return fail(invalid_arg(call, key, "command misses required key"));
  if (!value->is_string()) return fail(invalid_arg(call, key, "expected a string"));
  return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const ComponentCall& call,
                                                   std::string_view key) {
  const ojson* value = find_arg(call, key);
  // Null counts as absent, so {"title": null} gives none rather than a type error, while {"title":
  // 3} is rejected.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_arg(call, key, "expected a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<bool> optional_bool(const ComponentCall& call, std::string_view key) {
  const ojson* value = find_arg(call, key);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_boolean()) return fail(invalid_arg(call, key, "expected a boolean"));
  return value->get<bool>();
}

ojson payload_arg(const ComponentCall& call) {
  const ojson* value = find_arg(call, "payload");
  return value == nullptr ? ojson(nullptr) : *value;
}

bool TableComponent::handle(ComponentCall& call) {
  auto found = handlers_.find(call.command);
  // An unknown command gives false and leaves the call unanswered, so the caller can reject it as
  // not available.
  if (found == handlers_.end()) return false;
  found->second(call);
  return true;
}

void answer(const ResponderPtr& responder, const Status& status) {
  if (status) {
    // A successful status resolves the page's call with JSON null.
    responder->resolve(nullptr);
  } else {
    responder->reject(status.error());
  }
}

}  // namespace kv::host
