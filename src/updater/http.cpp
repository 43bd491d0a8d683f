#include "updater/http.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "util/ascii.h"

namespace kv::updater {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  HttpResponse response;
  std::optional<std::uint64_t> content_length;  // of the latest response head seen
  std::optional<std::string> stop_error;        // why the write callback stopped the transfer
  bool stopped_on_status = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each response of a redirect chain (and each 1xx) starts with its status line.
  if (line.starts_with("HTTP/")) {
    t.content_length.reset();
  } else if (const std::size_t colon = line.find(':');
             colon != std::string_view::npos &&
             ascii::iequals(line.substr(0, colon), "content-length")) {
    t.content_length = parse_content_length(line.substr(colon + 1));
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t.stopped_on_status = true;  // the body of a failed answer is of no use
    return 0;
  }
  const std::size_t cap = t.request->max_body_bytes;
  if ((t.content_length && *t.content_length > cap) ||
      chunk.size() > cap - t.response.body.size()) {
    t.stop_error = t.request->too_large_error;
    return 0;
  }
  try {
    if (*t.on_chunk) (*t.on_chunk)(t.content_length, chunk);
    t.response.body.append(chunk);
  } catch (const std::exception& e) {
    t.stop_error = e.what();
    return 0;
  }
  return chunk.size();
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl's own parse of the address: the transfer is handed this very handle, so the address
// that was judged is the one it connects to.
Result<UrlHandle> parse_url(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle) return fail("the HTTP client could not be started");
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  return handle;
}

// A part of the parsed address; nothing when the address has none.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

Result<TransferAddress> address_of(CURLU* handle) {
  const auto scheme = url_part(handle, CURLUPART_SCHEME);
  const auto host = url_part(handle, CURLUPART_HOST);
  const auto port = url_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return fail("the address names no scheme, host or port");
  TransferAddress address;
  address.scheme = ascii::to_lower(*scheme);
  address.host = ascii::to_lower(*host);
  address.has_user_info = url_part(handle, CURLUPART_USER) ||
                          url_part(handle, CURLUPART_PASSWORD) ||
                          url_part(handle, CURLUPART_OPTIONS);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (ec != std::errc() || end != port->data() + port->size() || value > 65535) {
    return fail("the address names an invalid port");
  }
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

// The address parsed and judged; its handle is what the transfer may be given.
Result<UrlHandle> judged_url(std::string_view url) {
  auto handle = parse_url(url);
  const Result<TransferAddress> address =
      handle ? address_of(handle->get()) : Result<TransferAddress>(fail(handle.error()));
  if (Status allowed = check_transfer_address(url, address); !allowed) {
    return fail(allowed.error());
  }
  return handle;
}

}  // namespace

Result<TransferAddress> client_transfer_address(std::string_view url) {
  auto handle = parse_url(url);
  if (!handle) return fail(handle.error());
  return address_of(handle->get());
}

Result<HttpResponse> http_get(const HttpRequest& request, const ChunkHandler& on_chunk) {
  global_init();
  // The address of the current hop; it outlives the transfer handle, which points at it.
  UrlHandle address;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be started");
  const std::string accept = "Accept: " + request.accept;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, accept.c_str()));
  if (!headers) return fail("the HTTP client could not be started");

  Transfer t;
  t.curl = curl.get();
  t.request = &request;
  t.on_chunk = &on_chunk;
  std::array<char, CURL_ERROR_SIZE> error{};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(request.limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(request.limits.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  // Redirects are followed here, one hop at a time, so that each is checked before it is taken.
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto judged = judged_url(url);
    if (!judged) return fail(judged.error());
    address = std::move(*judged);
    curl_easy_setopt(c, CURLOPT_CURLU, address.get());
    t.stopped_on_status = false;
    error[0] = '\0';
    const CURLcode rc = curl_easy_perform(c);
    if (t.stop_error) return fail(*t.stop_error);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t connected_after = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_after);
      return fail(connected_after == 0 ? connect_timeout_text(request.limits)
                                       : stalled_text(request.limits));
    }
    if (rc != CURLE_OK && !t.stopped_on_status) {
      return fail(error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    const char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (t.response.status < 300 || t.response.status > 399 || next == nullptr) break;
    if (redirects == kMaxRedirects) return fail(too_many_redirects_text(kMaxRedirects));
    if (auto allowed = check_redirect(url, next); !allowed) return fail(allowed.error());
    url = next;
  }
  return std::move(t.response);
}

}  // namespace kv::updater
