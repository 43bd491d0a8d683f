// Data protection that keeps the text as it is, for tests of the layers above the platform that
// do not look at the protected bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/data_protection.h"

namespace kv::platform {

class PlainProtection final : public DataProtection {
 public:
  Result<std::string> protect(std::string_view plain) override { return std::string(plain); }
  Result<std::string> unprotect(std::string_view blob) override { return std::string(blob); }
  bool is_protected(std::string_view) const override { return false; }
};

}  // namespace kv::platform
