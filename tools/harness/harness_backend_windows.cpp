#include "fakes/windows/tray_backend.h"
#include "harness_backend.h"

namespace kv::harness {

Result<std::shared_ptr<host::FakeBackend>> make_backend() {
  auto backend = host::WindowsTrayBackend::create();
  if (!backend) return fail(backend.error());
  return std::shared_ptr<host::FakeBackend>(std::move(*backend));
}

}  // namespace kv::harness
