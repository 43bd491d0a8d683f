// The per-user entry that starts this program when the user signs in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace kv::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the entry exists and is not switched off in the system's startup manager.
  virtual Result<bool> is_enabled() = 0;
  // Writes the entry (the running executable with the launch arguments) and switches it on.
  virtual Status enable() = 0;
  // Removes the entry; a missing entry is an error.
  virtual Status disable() = 0;
};

std::unique_ptr<Autostart> make_system_autostart(std::string entry_name,
                                                 std::vector<std::string> launch_args);

}  // namespace kv::platform
