#include "harness_backend.h"

namespace kv::harness {

Result<std::shared_ptr<host::FakeBackend>> make_backend() {
  return std::make_shared<host::FakeBackend>();
}

}  // namespace kv::harness
