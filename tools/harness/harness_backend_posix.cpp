#include "harness_backend.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "platform/path_text.h"

namespace kv::harness {

Result<std::shared_ptr<host::FakeBackend>> make_backend() {
  return std::make_shared<host::FakeBackend>();
}

std::shared_ptr<platform::DataProtection> make_protection(const platform::AppDirs& dirs) {
  platform::SecretServiceLimits limits;
  const std::optional<std::string> wait = platform::environment_value("KV_HARNESS_KEYRING_WAIT_MS");
  long long ms = 0;
  if (wait && std::from_chars(wait->data(), wait->data() + wait->size(), ms).ec == std::errc() &&
      ms > 0) {
    limits.answer = std::chrono::milliseconds(ms);
  }
  return platform::make_user_data_protection(dirs, platform::make_secret_service_keyring(limits));
}

}  // namespace kv::harness
