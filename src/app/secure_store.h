// "secure-store": a small key-value store for the page's secrets (the sign-in record), kept in
// one file protected for the current user, so that tokens never sit in the web view's plain
// storage. Commands: get {key} → text or null, set {key, value} → null, remove {key} → null.
//
// A record that is missing, foreign or damaged reads as null. While the key that protects the
// file is out of reach (the desktop's Secret Service does not answer), every command is rejected
// with {"code": "KEY_STORE_UNREACHABLE", "message": <text>} and nothing is written: the file may
// hold the user's sign-in. The file work runs on the component's own thread, in the order of the
// calls, and the answers come from there: the main thread never waits for the key store.
#pragma once

#include <memory>
#include <string_view>

#include "host/acl.h"
#include "host/components.h"
#include "platform/app_dirs.h"
#include "platform/data_protection.h"

namespace kv::app {

inline constexpr std::string_view kSecureStoreFileName = "page-secrets.bin";
// The code of the rejection while the key store cannot be reached.
inline constexpr std::string_view kKeyStoreUnreachableCode = "KEY_STORE_UNREACHABLE";

std::unique_ptr<host::Component> make_secure_store_component(
    std::shared_ptr<const platform::AppDirs> dirs,
    std::shared_ptr<platform::DataProtection> protection);

// Grants the store's three commands to the windows matching `window` on the application's own
// origin.
void grant_secure_store(host::PermissionTables& tables, std::string_view window);

}  // namespace kv::app
