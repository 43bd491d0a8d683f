#include "harness_backend.h"
#include "windows_tray_backend.h"

namespace kv::harness {

Result<std::shared_ptr<host::FakeBackend>> make_backend() {
  auto backend = host::WindowsTrayBackend::create();
  if (!backend) return fail(backend.error());
  return std::shared_ptr<host::FakeBackend>(std::move(*backend));
}

std::shared_ptr<platform::DataProtection> make_protection(const platform::AppDirs& dirs) {
  return platform::make_user_data_protection(dirs);
}

}  // namespace kv::harness
