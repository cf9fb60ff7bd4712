// The page's requests through the URL safety gate.
#include "velmiros/runtime/browser/page_url_gate.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/browser/cdp_connection.hpp"
#include "velmiros/runtime/web/url_safety.hpp"

namespace velmiros::runtime::browser {
namespace {

using Json = nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::browser");
  return log;
}

std::string string_at(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

BrowserResult<std::shared_ptr<PageUrlGate>> PageUrlGate::install(
    CdpConnection& connection, std::vector<std::string> allowed_hosts) {
  auto gate = std::make_shared<PageUrlGate>(std::move(allowed_hosts));
  // The handler holds the gate weakly: the session owns both, and the connection goes first.
  std::weak_ptr<PageUrlGate> weak = gate;
  set_cdp_event_handler(connection, [weak, &connection](const Json& event) {
    if (string_at(event, "method") != "Fetch.requestPaused") return;
    if (auto alive = weak.lock())
      alive->on_request_paused(connection, event.value("params", Json()));
  });
  auto enabled = send_cdp_command(
      connection, "Fetch.enable",
      Json{{"patterns", Json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}});
  if (!enabled) {
    return std::unexpected(
        BrowserError::peer("Browser URL gate could not be set up: " + enabled.error().text()));
  }
  return gate;
}

void PageUrlGate::on_request_paused(CdpConnection& connection, const Json& params) {
  const std::string id = string_at(params, "requestId");
  if (id.empty()) return;
  const std::string url = string_at(params.value("request", Json()), "url");
  // Only the network schemes reach a host; data, blob and the browser's own pages do not.
  const bool network = url.starts_with("http://") || url.starts_with("https://") ||
                       url.starts_with("ws://") || url.starts_with("wss://");
  std::optional<std::string> refused;
  if (network) {
    // The WebSocket schemes are checked as the HTTP request their handshake is.
    std::string checked = url;
    if (checked.starts_with("ws")) checked.replace(0, 2, "http");
    auto admitted = web::check_url_ssrf(checked, allowed_hosts_);
    if (!admitted) refused = admitted.error().text();
  }
  if (!refused) {
    post_cdp_command(connection, "Fetch.continueRequest", Json{{"requestId", id}});
    return;
  }
  // The reason names the host; the URL itself may carry credentials and stays out of the log.
  logger().info("Browser request blocked", {{"reason", *refused}});
  post_cdp_command(connection, "Fetch.failRequest",
                   Json{{"errorReason", "BlockedByClient"}, {"requestId", id}});
  if (string_at(params, "resourceType") == "Document") {
    std::lock_guard lock(mutex_);
    if (!refusal_) refusal_ = *refused;
  }
}

std::optional<std::string> PageUrlGate::take_refusal() {
  std::lock_guard lock(mutex_);
  return std::exchange(refusal_, std::nullopt);
}

}  // namespace velmiros::runtime::browser
