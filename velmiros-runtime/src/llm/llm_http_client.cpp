/*
 * Checks a request's headers, then applies the client's user agent and timeouts, replacing the
 * timeouts the request came with, and sends it.
 */
#include "velmiros/runtime/llm/llm_http_client.hpp"

#include <utility>

namespace velmiros::runtime {

std::expected<base::HttpResponse, base::HttpError> LlmHttpClient::send(
    base::HttpRequest request) const {
  for (const base::HttpHeader& header : request.headers) {
    // The explicit lengths keep the NUL in each set. A line break in a value could start another
    // header, so the request is refused before sending.
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        header.name.find_first_of(std::string_view("\r\n\0: ", 5)) != std::string::npos) {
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
