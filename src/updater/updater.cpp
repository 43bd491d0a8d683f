/*
 * Carries out the update flow. check_for_update fetches and reads the manifest and picks this
 * platform's download. download fetches that download into memory while it reports events.
 * install_downloaded verifies the minisign signature before it writes and starts the installer.
 * Each address is judged by check_transfer_url before its request is made. download_and_install
 * chains download and install_downloaded, so the Update from the check must carry the url, the
 * signature and the configured public key.
 */
#include "updater/updater.h"

#include <exception>
#include <system_error>

#include "platform/path_text.h"
#include "platform/system_error.h"
#include "updater/http.h"
#include "updater/minisign.h"
#include "util/ascii.h"
#include "util/json_strict.h"

namespace kv::updater {

std::string default_user_agent(std::string_view current_version) {
  return "karvessa-vpn-updater/" + std::string(current_version);
}

Result<std::optional<Update>> check_for_update(const CheckConfig& config) {
  // Parsed first, so a bad configuration fails before any network request is made.
  auto current = Version::parse(config.current_version);
  if (!current) return fail("the current version is not valid: " + current.error());
  if (auto allowed = check_transfer_url(config.endpoint); !allowed) return fail(allowed.error());

  HttpRequest request;
  request.url = config.endpoint;
  request.user_agent =
      config.user_agent.empty() ? default_user_agent(config.current_version) : config.user_agent;
  request.accept = "application/json";
  request.max_body_bytes = kMaxManifestBytes;
  request.limits = config.limits;
  request.too_large_error = "the update manifest is larger than 1 MiB";
  auto response = http_get(request, {});
  if (!response) return fail(response.error());
  // 204 is tested before the 2xx range, so it means no update and is not read as an empty
  // manifest.
  if (response->status == 204) return std::optional<Update>();
  if (response->status < 200 || response->status > 299) {
    return fail(std::string(kErrorReleaseStatus));
  }

  auto parsed = json::parse_bounded(response->body);
  if (!parsed) return fail(parsed.error());
  nlohmann::json document = std::move(*parsed);
  // manifest_from_json reads document before document is moved into raw_json below.
  auto manifest = manifest_from_json(document);
  if (!manifest) return fail(manifest.error());
  auto entry = select_platform(*manifest, config.platform_keys);
  if (!entry) return fail(entry.error());
  // An equal version counts as no update: with current 1.2.0, a manifest offering 1.2.0 gives an
  // empty optional, while 1.2.1 gives an Update.
  if (manifest->version <= *current) return std::optional<Update>();

  Update update;
  update.current_version = config.current_version;
  update.version = manifest->version_text;
  update.date = manifest->pub_date;
  update.body = manifest->notes;
  update.raw_json = std::move(document);
  update.url = std::move(entry->url);
  update.signature = std::move(entry->signature);
  update.public_key = config.public_key;
  return std::optional<Update>(std::move(update));
}

Result<std::string> download(const Update& update, const DownloadConfig& config,
                             const DownloadEventHandler& on_event) {
  const auto emit = [&](const nlohmann::json& event) {
    if (on_event) on_event(event);
  };
  if (auto allowed = check_transfer_url(update.url); !allowed) return fail(allowed.error());
  HttpRequest request;
  request.url = update.url;
  request.user_agent =
      config.user_agent.empty() ? default_user_agent(update.current_version) : config.user_agent;
  request.accept = "application/octet-stream";
  request.max_body_bytes = config.max_bytes;
  request.limits = config.limits;
  request.too_large_error = "the update download is larger than the limit of " +
                            std::to_string(config.max_bytes) + " bytes";

  // started makes Started fire only with the first chunk; a body that arrives in no chunks gets
  // Finished alone.
  bool started = false;
  auto response = http_get(request, [&](std::optional<std::uint64_t> length,
                                        std::string_view chunk) {
    if (!started) {
      started = true;
      emit({{"event", "Started"},
            {"data", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}}}});
    }
    emit({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
  });
  if (!response) return fail(response.error());
  // Finished is sent only once the status is known to be 2xx, so a failed request ends without it.
  if (response->status < 200 || response->status > 299) {
    return fail("`Download request failed with status: " + status_text(response->status) + "`");
  }
  try {
    emit({{"event", "Finished"}});
  } catch (const std::exception& e) {
    return fail(e.what());  // as for the events sent during the transfer
  }
  return std::move(response->body);
}

Status download_and_install(const Update& update, const InstallConfig& config,
                            const DownloadEventHandler& on_event) {
  auto bytes = download(update, config.download, on_event);
  if (!bytes) return fail(bytes.error());
  return install_downloaded(update, *bytes, config);
}

Status install_downloaded(const Update& update, std::string_view bytes,
                          const InstallConfig& config) {
  // Verification comes before classify_installer and before any file is written, so bytes that
  // fail it never reach the disk.
  if (auto ok = verify_minisign(bytes, update.public_key, update.signature); !ok) {
    return fail(ok.error());
  }
  auto kind = classify_installer(bytes);
  if (!kind) return fail(kind.error());

  std::filesystem::path temp_dir = config.temp_dir;
  if (temp_dir.empty()) {
    std::error_code ec;
    temp_dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("the temporary folder is not known: " + platform::error_code_text(ec));
  }
  auto installer = write_installer(bytes, *kind, temp_dir);
  if (!installer) return fail(installer.error());
  const std::string extension = ascii::to_lower(platform::path_to_utf8(installer->extension()));
  // The written file's extension, lowercased, picks the kind: "Setup.MSI" runs as msi, and
  // anything else runs as exe.
  const InstallerKind installer_kind =
      extension == ".msi" ? InstallerKind::msi : InstallerKind::exe;
  const Status started = start_installer(*installer, installer_kind, config.mode,
                                         config.launch_args, config.installer_args);
  if (!started) {
    // The installer may sit in a sub-folder of the archive: remove the whole new folder.
    const std::filesystem::path relative = installer->lexically_relative(temp_dir);
    std::error_code ec;
    if (!relative.empty()) std::filesystem::remove_all(temp_dir / *relative.begin(), ec);
    return fail(started.error());
  }
  return {};
}

}  // namespace kv::updater
