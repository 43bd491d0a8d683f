// The HTTP transport on libcurl. Each address is read by libcurl's URL API, judged by the caller
// with that reading, and the transfer is handed the very handle that was judged, so it connects
// where the caller agreed to. Redirects are followed here, one hop at a time.
#include <curl/curl.h>

#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "platform/http_transport.h"
#include "util/ascii.h"

namespace kv::platform {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const HttpGetRules* rules = nullptr;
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
  if (Status taken = t.rules->take_chunk(t.content_length, chunk); !taken) {
    t.stop_error = taken.error();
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

Result<HttpAddress> address_of(CURLU* handle) {
  const auto scheme = url_part(handle, CURLUPART_SCHEME);
  const auto host = url_part(handle, CURLUPART_HOST);
  const auto port = url_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return fail("the address names no scheme, host or port");
  HttpAddress address;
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
Result<UrlHandle> judged_url(std::string_view url, const HttpGetRules& rules) {
  auto handle = parse_url(url);
  const Result<HttpAddress> address =
      handle ? address_of(handle->get()) : Result<HttpAddress>(fail(handle.error()));
  if (auto allowed = rules.check_address(url, address); !allowed) return fail(allowed.error());
  return handle;
}

}  // namespace

std::optional<Result<HttpAddress>> http_client_reading(std::string_view url) {
  auto handle = parse_url(url);
  if (!handle) return Result<HttpAddress>(fail(handle.error()));
  return address_of(handle->get());
}

Result<long> http_get(const HttpGet& request, const HttpGetRules& rules) {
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
  t.rules = &rules;
  std::array<char, CURL_ERROR_SIZE> error{};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  std::string url = request.url;
  long status = 0;
  for (int redirects = 0;; ++redirects) {
    auto judged = judged_url(url, rules);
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
      return fail(connected_after == 0 ? request.connect_timeout_error : request.stalled_error);
    }
    if (rc != CURLE_OK && !t.stopped_on_status) {
      return fail(error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (status < 300 || status > 399 || next == nullptr) break;
    if (auto allowed = rules.check_redirect(url, next, redirects); !allowed) {
      return fail(allowed.error());
    }
    url = next;
  }
  return status;
}

}  // namespace kv::platform
