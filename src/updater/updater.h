// Checking the release endpoint for a newer version, downloading it, and installing it only
// after its minisign signature holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/installer.h"
#include "updater/manifest.h"
#include "updater/transfer_rules.h"
#include "util/result.h"

namespace kv::updater {

inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kDefaultMaxDownloadBytes = std::size_t{512} << 20;

inline constexpr std::string_view kErrorReleaseStatus =
    "Could not fetch a valid release JSON from the remote";

// "karvessa-vpn-updater/<version>".
std::string default_user_agent(std::string_view current_version);

struct CheckConfig {
  std::string endpoint;         // URL of the manifest
  std::string current_version;  // this program's semantic version
  std::string public_key;       // base64 of the minisign public key file
  std::vector<std::string> platform_keys = default_platform_keys();
  std::string user_agent;  // empty: default_user_agent(current_version)
  TransferLimits limits;
};

struct Update {
  std::string current_version;
  std::string version;              // the manifest's, without leading "v" characters
  std::optional<std::string> date;  // the manifest's pub_date
  std::optional<std::string> body;  // the manifest's notes
  nlohmann::json raw_json;          // the manifest as received
  std::string url;                  // of this platform's download
  std::string signature;            // base64 of its minisign signature file
  std::string public_key;           // the key the check was configured with
};

// Asks the endpoint (https, or plain http to this computer: check_transfer_url); an update is
// offered only when its version is above the current one. 204 means no update. The platform entry
// is looked for before the versions are compared, so a manifest without this platform's download is
// an error even when it offers nothing newer.
Result<std::optional<Update>> check_for_update(const CheckConfig& config);

struct DownloadConfig {
  std::string user_agent;  // empty: default_user_agent(update.current_version)
  std::size_t max_bytes = kDefaultMaxDownloadBytes;
  TransferLimits limits;
};

// Progress events for the page, in order: {"event":"Started","data":{"contentLength":N|null}}
// with the first chunk, {"event":"Progress","data":{"chunkLength":n}} for every chunk, and
// {"event":"Finished"} at the end (alone when the body is empty). An exception thrown by the
// handler ends the download with its text as the error.
using DownloadEventHandler = std::function<void(const nlohmann::json&)>;

// The download's bytes, in memory. The address must pass check_transfer_url.
Result<std::string> download(const Update& update, const DownloadConfig& config,
                             const DownloadEventHandler& on_event);

struct InstallConfig {
  DownloadConfig download;
  InstallMode mode = InstallMode::passive;
  std::vector<std::string> launch_args;     // this program's arguments, without its path
  std::vector<std::string> installer_args;  // passed to the installer as they are
  std::filesystem::path temp_dir;           // empty: the system's temporary folder
};

// Downloads into memory and checks the signature against update.public_key; only then is
// anything written: the installer (taken from the archive when the download is a ZIP) goes to a
// new folder under the temporary folder and is started.
Status download_and_install(const Update& update, const InstallConfig& config,
                            const DownloadEventHandler& on_event);

// The second half of download_and_install, for bytes downloaded before: the signature check,
// then the installer written to a new temporary folder and started.
Status install_downloaded(const Update& update, std::string_view bytes,
                          const InstallConfig& config);

}  // namespace kv::updater
