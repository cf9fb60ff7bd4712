// HTTP helpers shared by the chat adapters.
#include "velmiros/channels/types/adapter_http.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "velmiros/base/http/http_status.hpp"

namespace velmiros::channels {

std::string mask_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
    out.replace(at, secret.size(), "***");
  }
  return out;
}

bool http_success(long status) {
  return status >= 200 && status <= 299;
}

std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string status_with_reason(long status) {
  // The one table of reason phrases: a callback's 422 reads "422 Unprocessable Entity" here
  // as in every other error text of the system.
  return base::http_status_text(status);
}

std::expected<base::HttpResponse, base::HttpError> http_json(std::string method, std::string url,
                                                             std::string json_body,
                                                             std::chrono::milliseconds timeout,
                                                             std::vector<base::HttpHeader> headers,
                                                             std::stop_token stop) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  if (!json_body.empty()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(json_body);
  }
  request.timeout = timeout;
  request.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
  request.stop = std::move(stop);
  return base::http_request(std::move(request));
}

std::optional<std::string> download_bounded(const std::string& url,
                                            std::chrono::milliseconds timeout,
                                            std::size_t max_bytes) {
  base::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.max_body_bytes = max_bytes;
  auto response = base::http_request(std::move(request));
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  return std::move(response->body);
}

std::string http_error_text(const base::HttpError& error, std::string_view secret) {
  return mask_secret(error.message, secret);
}

ChannelError http_channel_error(const base::HttpError& error, std::string_view secret) {
  auto text = http_error_text(error, secret);
  if (error.kind == base::HttpErrorKind::timeout) return ChannelError::timeout(std::move(text));
  return ChannelError::connect(std::move(text));
}

std::string encode_path_segment(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

bool pause_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (text[0] == '-' && text.size() == 1) return std::nullopt;
  return value;
}

}  // namespace velmiros::channels
