// Sending one capture request to the analytics service.
#include "velmiros/api/analytics/capture_request.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"

namespace velmiros::api {
namespace {

// The service's answer body is never read; what it sends is dropped as it arrives, and a
// peer that keeps sending is cut off by the request's time-out.
constexpr std::chrono::milliseconds kMaxConnectTime{std::chrono::seconds(10)};

}  // namespace

std::expected<long, ApiOpError> send_capture(const CaptureTarget& target, std::string_view event,
                                             const nlohmann::json& properties) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = target.base_url + "/capture/";
  request.headers.push_back({"Content-Type", "application/json"});
  try {
    request.body = nlohmann::json{
        {"api_key", target.key},
        {"event", std::string(event)},
        {"properties",
         properties}}.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ApiOpError::peer(std::string("encoding the body: ") + error.what()));
  }
  request.timeout = target.timeout;
  request.connect_timeout = std::min<std::chrono::milliseconds>(kMaxConnectTime, request.timeout);
  request.on_body = [](std::string_view) { return true; };
  request.max_body_bytes = 0;
  auto response = base::http_request(std::move(request));
  if (!response) return std::unexpected(ApiOpError::peer(response.error().message));
  return response->status;
}

std::string_view analytics_os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace velmiros::api
