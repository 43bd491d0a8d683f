#include "app/secure_store.h"

#include "platform/files.h"
#include "records/roaming_file.h"
#include "util/json_strict.h"
#include "util/thread_pool.h"

namespace kv::app {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kMaxValueBytes = 64 * 1024;

// What one call asks for, read on the main thread.
struct StoreRequest {
  std::string command;
  std::string key;
  std::string value;  // for set
};

class SecureStore final : public host::Component {
 public:
  SecureStore(std::shared_ptr<const platform::AppDirs> dirs,
              std::shared_ptr<platform::DataProtection> protection)
      : dirs_(std::move(dirs)), protection_(std::move(protection)) {}

  std::string_view name() const override { return "secure-store"; }

  bool handle(host::ComponentCall& call) override {
    if (call.command != "get" && call.command != "set" && call.command != "remove") return false;
    const ojson& args = call.invocation.args.value;
    auto text_arg = [&](const char* key) -> const std::string* {
      auto it = args.is_object() ? args.find(key) : args.end();
      return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* key = text_arg("key");
    if (key == nullptr) {
      call.responder->reject("secure-store|" + call.command + " needs a text `key`");
      return true;
    }
    StoreRequest request{call.command, *key, {}};
    if (call.command == "set") {
      const std::string* value = text_arg("value");
      if (value == nullptr || value->size() > kMaxValueBytes) {
        call.responder->reject("secure-store|set needs a text `value` of at most 64 KiB");
        return true;
      }
      request.value = *value;
    }
    // Opening the file may wait for the key store.
    worker_.submit([this, request = std::move(request), responder = call.responder] {
      answer(*responder, carry_out(request));
    });
    return true;
  }

 private:
  // An unreachable key store is an error the page can tell from the others by its code.
  static void answer(host::Responder& responder, const Result<ojson>& outcome) {
    if (outcome) {
      responder.resolve(*outcome);
    } else if (outcome.error() == platform::kKeyStoreUnreachableText) {
      responder.reject_value(
          ojson{{"code", kKeyStoreUnreachableCode}, {"message", outcome.error()}});
    } else {
      responder.reject(outcome.error());
    }
  }

  Result<ojson> carry_out(const StoreRequest& request) {
    auto records = load();
    if (!records) return records;
    if (request.command == "get") {
      auto it = records->find(request.key);
      return it == records->end() ? ojson(nullptr) : *it;
    }
    if (request.command == "set") {
      (*records)[request.key] = request.value;
    } else {
      records->erase(request.key);
    }
    if (auto saved = save(*records); !saved) return fail(saved.error());
    return ojson(nullptr);
  }

  // The stored records; a missing, unreadable or foreign file counts as empty and is replaced at
  // the next write. A file whose key is out of reach is neither: it fails, and stays as it is.
  Result<ojson> load() {
    auto path = records::roaming_file_path(*dirs_, kSecureStoreFileName);
    if (!path) return fail(path.error());
    auto bytes = platform::read_file_bytes(*path);
    if (!bytes || !protection_->is_protected(*bytes)) return ojson::object();
    auto plain = protection_->unprotect(*bytes);
    if (!plain) {
      if (plain.error() == platform::kKeyStoreUnreachableText) return fail(plain.error());
      return ojson::object();
    }
    auto parsed = json::parse_bounded_ordered(*plain);
    if (!parsed || !parsed->is_object()) return ojson::object();
    // Opened under an older key: written again under the current one, so that key can go.
    if (protection_->is_stale(*bytes)) (void)save(*parsed);
    return std::move(*parsed);
  }

  Status save(const ojson& records) {
    auto path = records::roaming_file_path(*dirs_, kSecureStoreFileName);
    if (!path) return fail(path.error());
    auto blob = protection_->protect(records.dump(-1, ' ', false, ojson::error_handler_t::replace));
    if (!blob) return fail(blob.error());
    return platform::replace_file(*path, *blob, /*owner_only=*/true);
  }

  std::shared_ptr<const platform::AppDirs> dirs_;
  std::shared_ptr<platform::DataProtection> protection_;
  // One thread: the calls are carried out in the order they came. Last, so that it is joined
  // before the members its jobs use go away.
  ThreadPool worker_{1};
};

}  // namespace

std::unique_ptr<host::Component> make_secure_store_component(
    std::shared_ptr<const platform::AppDirs> dirs,
    std::shared_ptr<platform::DataProtection> protection) {
  return std::make_unique<SecureStore>(std::move(dirs), std::move(protection));
}

void grant_secure_store(host::PermissionTables& tables, std::string_view window) {
  host::grant(tables, {"secure-store", {"get", "set", "remove"}}, window);
}

}  // namespace kv::app
