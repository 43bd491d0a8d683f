// Helpers for writing a component as a table of commands: the arguments a call carries, the
// wording of a rejected argument, and answering a call from a result value.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/components.h"
#include "util/result.h"

namespace kv::host {

// "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_arg(const ComponentCall& call, std::string_view key, std::string_view reason);

// The argument `key`, when the arguments are an object that has it.
const nlohmann::ordered_json* find_arg(const ComponentCall& call, std::string_view key);
Result<std::string> required_string(const ComponentCall& call, std::string_view key);
// Absent or null: none.
Result<std::optional<std::string>> optional_string(const ComponentCall& call, std::string_view key);
// Absent or null: false.
Result<bool> optional_bool(const ComponentCall& call, std::string_view key);
// The argument "payload", null when absent.
nlohmann::ordered_json payload_arg(const ComponentCall& call);

inline App& app_of(const ComponentCall& call) {
  return *call.invocation.app;
}

// A table of commands: the component's name and, per command, what runs it.
class TableComponent : public Component {
 public:
  using Handler = std::function<void(ComponentCall&)>;

  explicit TableComponent(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle(ComponentCall& call) override;

 protected:
  void add(std::string command, Handler handler) {
    handlers_.insert_or_assign(std::move(command), std::move(handler));
  }

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Answers with the value, or rejects with the error text.
template <class T, class ToJson>
void answer(const ResponderPtr& responder, Result<T> result, ToJson to_json) {
  if (result) {
    responder->resolve(to_json(*result));
  } else {
    responder->reject(result.error());
  }
}

void answer(const ResponderPtr& responder, const Status& status);

}  // namespace kv::host
