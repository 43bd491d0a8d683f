// A blocking HTTP GET for the updater: redirects followed as transfer_rules allows, the connect
// timeout and low-speed limit of the request, the system's proxy settings, the body read in chunks
// with a size limit. The platform's HTTP transport carries it out (platform/http_transport.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/transfer_rules.h"
#include "util/result.h"

namespace kv::updater {

struct HttpRequest {
  std::string url;
  std::string user_agent;
  std::string accept;  // the Accept header's value
  std::size_t max_body_bytes = 0;
  std::string too_large_error;  // the error when the body is longer than max_body_bytes
  TransferLimits limits;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // read only for 2xx answers
};

// Receives each chunk of a 2xx answer's body with the length the answer declared, if any.
using ChunkHandler =
    std::function<void(std::optional<std::uint64_t> content_length, std::string_view chunk)>;

// Answers with any status are values; the error is the HTTP client's text for a failed transfer
// (no connection, broken answer, ...), a refused redirect, a limit's text (connect timeout,
// stalled transfer, size), or a failure of the chunk handler. Every address, the first and each
// redirect's, is judged by the transfer rules with the client's own reading of it before the
// client connects.
Result<HttpResponse> http_get(const HttpRequest& request, const ChunkHandler& on_chunk);

// "404 Not Found"; the number alone for a status without a standard reason phrase.
std::string status_text(long status);

}  // namespace kv::updater
