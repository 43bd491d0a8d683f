// The HTTP transport on the system's WinHTTP: the same behaviour as the libcurl client of the
// other builds (headers, statuses, chunks with the declared length), with the system's proxy
// settings. The request's limits end a transfer that cannot connect or stalls; redirects are
// followed one hop at a time, each asked of the caller's rules.
// <windows.h> first: the other Windows headers build on it.
#include "platform/windows/win32.h"

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_transport.h"
#include "platform/system_error.h"
#include "platform/windows/wide_text.h"
#include "util/ascii.h"

namespace kv::platform {
namespace {

using Clock = std::chrono::steady_clock;

int milliseconds(std::chrono::seconds value) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(value).count());
}
constexpr std::size_t kReadSize = 64 * 1024;

struct InternetCloser {
  void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// WinHTTP's codes (12001-12192) have their texts in winhttp.dll, not in the system's table.
std::string winhttp_error_text(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                         reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (length > 0 && buffer != nullptr) {
      message = to_utf8(std::wstring_view(buffer, length));
    }
    ::LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
    if (message.empty()) {
      switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
          message = "the operation timed out";
          break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
          message = "the server name was not resolved";
          break;
        case ERROR_WINHTTP_CANNOT_CONNECT:
          message = "could not connect to the server";
          break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
          message = "the connection was broken";
          break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
          message = "the server's answer was invalid";
          break;
        case ERROR_WINHTTP_SECURE_FAILURE:
          message = "the secure connection failed";
          break;
        case ERROR_WINHTTP_REDIRECT_FAILED:
          message = "the redirect failed";
          break;
        default:
          message = "WinHTTP error";
          break;
      }
    }
    return message + " (os error " + std::to_string(code) + ")";
  }
  return system_error_text(static_cast<int>(code));
}

std::string last_error_text(std::string_view what) {
  return std::string(what) + ": " + winhttp_error_text(::GetLastError());
}

// A wait that ran out: WinHTTP's own code, or the socket's, which some systems hand on.
bool is_timeout(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// The address a Location header leads to, read against the address that answered: absolute,
// scheme-relative ("//host/path"), absolute-path ("/path") or relative to the answering path.
std::string resolve_location(const std::string& from, const std::string& location) {
  const auto scheme_end = location.find(':');
  const auto first_delimiter = location.find_first_of("/?#");
  if (scheme_end != std::string::npos &&
      (first_delimiter == std::string::npos || scheme_end < first_delimiter)) {
    return location;  // it names its own scheme
  }
  const std::size_t authority = from.find("://");
  if (authority == std::string::npos) return location;
  if (location.starts_with("//")) return from.substr(0, authority + 1) + location;
  const std::size_t path = from.find_first_of("/?#", authority + 3);
  const std::string origin = from.substr(0, path);
  if (location.starts_with("/")) return origin + location;
  std::string base = path == std::string::npos ? "/" : from.substr(path);
  base = base.substr(0, base.find_first_of("?#"));
  if (location.starts_with("?") || location.starts_with("#")) return origin + base + location;
  return origin + base.substr(0, base.rfind('/') + 1) + location;
}

// A host without the brackets of an IPv6 address, in lower case.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return ascii::to_lower(host);
}

// WinHTTP connects where it cracked the address: it must be where the caller's rules judged it
// to go, scheme, host and port, with no user information.
bool cracked_as_judged(const HttpAddress& judged, const URL_COMPONENTS& parts) {
  if (parts.dwUserNameLength != 0 || parts.dwPasswordLength != 0) return false;
  const std::string_view scheme = parts.nScheme == INTERNET_SCHEME_HTTPS  ? "https"
                                  : parts.nScheme == INTERNET_SCHEME_HTTP ? "http"
                                                                          : "";
  const std::string host = to_utf8(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
  return scheme == judged.scheme && bare_host(host) == bare_host(judged.host) &&
         parts.nPort == judged.port;
}

std::optional<std::wstring> query_text_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

void set_dword_option(HINTERNET handle, DWORD option, DWORD value) {
  ::WinHttpSetOption(handle, option, &value, sizeof value);
}

InternetHandle open_session(const HttpGet& request) {
  const std::wstring agent = to_wide(request.user_agent);
  // The automatic proxy (Windows 8.1 and later) follows the system's settings; older systems
  // take the WinHTTP default.
  InternetHandle session(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    session.reset(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) return session;
  // A read that waits the low-speed time for its next byte ends the transfer; read_body's speed
  // check catches a body that trickles in slower than the limit.
  const int receive = milliseconds(request.low_speed_time);
  ::WinHttpSetTimeouts(session.get(), milliseconds(request.connect_timeout),
                       milliseconds(request.connect_timeout), receive, receive);
  return session;
}

// Reads the body of a 2xx answer in chunks and hands them to the rules.
Status read_body(HINTERNET request, const HttpGet& spec, const HttpGetRules& rules,
                 std::optional<std::uint64_t> content_length) {
  std::vector<char> buffer(kReadSize);
  auto window_start = Clock::now();
  std::size_t window_bytes = 0;
  for (;;) {
    // Ask what has arrived first: a read of a whole buffer would wait for the buffer to fill.
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available)) {
      if (is_timeout(::GetLastError())) return fail(spec.stalled_error);
      return fail(last_error_text("reading the answer failed"));
    }
    if (available == 0) return {};
    DWORD read = 0;
    const DWORD wanted = std::min(available, static_cast<DWORD>(buffer.size()));
    if (!::WinHttpReadData(request, buffer.data(), wanted, &read)) {
      if (is_timeout(::GetLastError())) return fail(spec.stalled_error);
      return fail(last_error_text("reading the answer failed"));
    }
    if (read == 0) return {};
    const std::string_view chunk(buffer.data(), read);
    if (Status taken = rules.take_chunk(content_length, chunk); !taken) return taken;
    window_bytes += chunk.size();
    if (Clock::now() - window_start >= spec.low_speed_time) {
      const auto least = static_cast<std::size_t>(spec.low_speed_bytes) *
                         static_cast<std::size_t>(spec.low_speed_time.count());
      if (window_bytes < least) {
        return fail(spec.stalled_error);
      }
      window_start = Clock::now();
      window_bytes = 0;
    }
  }
}

}  // namespace

// WinHTTP has no parser of its own to ask beforehand: the rules judge by the caller's reading, and
// http_get makes sure that WinHTTP's cracking of the address agrees with it.
std::optional<Result<HttpAddress>> http_client_reading(std::string_view /*url*/) {
  return std::nullopt;
}

Result<long> http_get(const HttpGet& request, const HttpGetRules& rules) {
  const InternetHandle session = open_session(request);
  if (!session) return fail(last_error_text("the HTTP client could not be started"));

  // Redirects are followed here, one hop at a time, so that each is checked before it is taken.
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    const Result<HttpAddress> judged = rules.check_address(url, std::nullopt);
    if (!judged) return fail(judged.error());
    const std::wstring wide_url = to_wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwUserNameLength = static_cast<DWORD>(-1);
    parts.dwPasswordLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
      return fail("the address " + url +
                  " cannot be used: " + winhttp_error_text(::GetLastError()));
    }
    if (!cracked_as_judged(*judged, parts)) {
      return fail("the address " + url + " was read differently by the HTTP client");
    }
    const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    const InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return fail(last_error_text("the HTTP client could not be started"));
    const InternetHandle handle(
        ::WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return fail(last_error_text("the HTTP client could not be started"));
    HINTERNET req = handle.get();
    set_dword_option(req, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS);

    const std::wstring headers = L"Accept: " + to_wide(request.accept);
    if (!::WinHttpSendRequest(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      if (is_timeout(::GetLastError())) return fail(request.connect_timeout_error);
      return fail(last_error_text("the request to " + url + " failed"));
    }
    if (!::WinHttpReceiveResponse(req, nullptr)) {
      if (is_timeout(::GetLastError())) return fail(request.stalled_error);
      return fail(last_error_text("the request to " + url + " failed"));
    }

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return fail(last_error_text("the answer of " + url + " has no status"));
    }
    if (status >= 300 && status <= 399) {
      if (const auto location = query_text_header(req, WINHTTP_QUERY_LOCATION)) {
        const std::string next = resolve_location(url, to_utf8(*location));
        if (auto allowed = rules.check_redirect(url, next, redirects); !allowed) {
          return fail(allowed.error());
        }
        url = next;
        continue;
      }
    }
    // The body of a failed answer is of no use.
    if (status < 200 || status > 299) return static_cast<long>(status);

    std::optional<std::uint64_t> content_length;
    if (const auto value = query_text_header(req, WINHTTP_QUERY_CONTENT_LENGTH)) {
      content_length = parse_content_length(to_utf8(*value));
    }
    if (Status read = read_body(req, request, rules, content_length); !read) {
      return fail(read.error());
    }
    return static_cast<long>(status);
  }
}

}  // namespace kv::platform
