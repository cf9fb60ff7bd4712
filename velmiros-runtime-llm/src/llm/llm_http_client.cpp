// The drivers' HTTP client: the shared blocking client with their user agent and time-outs.
#include "velmiros/runtime/llm/llm_http_client.hpp"

#include <string_view>
#include <utility>

namespace velmiros::runtime {
namespace {

// Whether `text` holds one of `bytes`: each byte of the text is compared with the few, rather
// than the few searched once for each byte of the text.
bool holds_any(std::string_view text, std::string_view bytes) {
  for (const char c : text) {
    for (const char b : bytes) {
      if (c == b) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<base::HttpResponse, base::HttpError> LlmHttpClient::send(
    base::HttpRequest request) const {
  for (const base::HttpHeader& header : request.headers) {
    if (holds_any(header.value, std::string_view("\r\n\0", 3)) ||
        holds_any(header.name, std::string_view("\r\n\0: ", 5))) {
      return std::unexpected(base::HttpError{base::HttpErrorKind::invalid_request,
                                             "invalid HTTP header value for " + header.name});
    }
  }
  if (!settings_.user_agent.empty()) {
    request.headers.push_back({"User-Agent", settings_.user_agent});
  }
  request.timeout = settings_.timeout;
  request.connect_timeout = settings_.connect_timeout;
  return base::http_request(std::move(request));
}

}  // namespace velmiros::runtime
