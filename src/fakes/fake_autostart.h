// An in-memory sign-in entry for tests of the layers above the platform.
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include "platform/autostart.h"
#include "platform/system_error.h"

namespace kv::platform {

// Behaves like the real entry: `present` is whether the entry exists, `switched_off` whether the
// user turned it off in the startup manager (then it exists but is not enabled). enable() writes
// the entry switched on; disable() removes it and fails like the system when it is missing.
// Every call is counted, also the ones that fail; a set *_error makes that call fail with the text
// and change nothing.
class FakeAutostart : public Autostart {
 public:
  bool present = false;
  bool switched_off = false;

  int enables = 0;
  int disables = 0;
  int queries = 0;

  std::optional<std::string> enable_error;
  std::optional<std::string> disable_error;
  std::optional<std::string> query_error;

  Result<bool> is_enabled() override {
    ++queries;
    if (query_error) return fail(*query_error);
    return present && !switched_off;
  }

  Status enable() override {
    ++enables;
    if (enable_error) return fail(*enable_error);
    present = true;
    switched_off = false;
    return {};
  }

  Status disable() override {
    ++disables;
    if (disable_error) return fail(*disable_error);
    if (!present) return fail(system_error_text(ENOENT));
    present = false;
    switched_off = false;
    return {};
  }
};

}  // namespace kv::platform
