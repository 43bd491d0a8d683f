// The updater's HTTP GET: the transfer rules, the size limit and the chunk handler around the
// platform's HTTP transport, which asks them as the transfer runs.
#include "updater/http.h"

#include <array>
#include <exception>

#include "platform/http_transport.h"

namespace kv::updater {

Result<HttpResponse> http_get(const HttpRequest& request, const ChunkHandler& on_chunk) {
  platform::HttpGet get;
  get.url = request.url;
  get.user_agent = request.user_agent;
  get.accept = request.accept;
  get.connect_timeout = request.limits.connect_timeout;
  get.low_speed_bytes = request.limits.low_speed_bytes;
  get.low_speed_time = request.limits.low_speed_time;
  get.connect_timeout_error = connect_timeout_text(request.limits);
  get.stalled_error = stalled_text(request.limits);

  HttpResponse response;
  platform::HttpGetRules rules;
  rules.check_address = &judge_transfer_address;
  rules.check_redirect = [](std::string_view from, std::string_view to, int followed) -> Status {
    if (followed == kMaxRedirects) return fail(too_many_redirects_text(kMaxRedirects));
    return check_redirect(from, to);
  };
  rules.take_chunk = [&](std::optional<std::uint64_t> content_length,
                         std::string_view chunk) -> Status {
    const std::size_t cap = request.max_body_bytes;
    if ((content_length && *content_length > cap) || chunk.size() > cap - response.body.size()) {
      return fail(request.too_large_error);
    }
    try {
      if (on_chunk) on_chunk(content_length, chunk);
      response.body.append(chunk);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return {};
  };
  auto status = platform::http_get(get, rules);
  if (!status) return fail(status.error());
  response.status = *status;
  return response;
}

std::string status_text(long status) {
  struct Phrase {
    long code;
    std::string_view text;
  };
  static constexpr std::array<Phrase, 41> kPhrases = {{
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  for (const auto& p : kPhrases) {
    if (p.code == status) return std::to_string(status) + " " + std::string(p.text);
  }
  return std::to_string(status);
}

}  // namespace kv::updater
