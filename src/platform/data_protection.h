// Per-user protection of small secrets at rest: only the same user can read them back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/app_dirs.h"
#include "util/result.h"

namespace kv::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual Result<std::string> protect(std::string_view plain) = 0;
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
  // Whether the bytes are a protected blob of this kind (by its fixed header, never by guessing).
  virtual bool is_protected(std::string_view bytes) const = 0;
};

// Protection for the current user of this operating system. The Linux form keeps its key in the
// desktop's Secret Service when one runs, else in a key file under the local data folder.
std::unique_ptr<DataProtection> make_user_data_protection(const AppDirs& dirs);

}  // namespace kv::platform
