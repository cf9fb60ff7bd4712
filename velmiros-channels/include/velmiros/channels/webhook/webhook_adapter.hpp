// The generic webhook adapter: an outside program POSTs signed JSON messages to "/webhook" on
// the listen port, and the agents' replies go back as signed JSON POSTs to its callback URL.
// Both directions carry "X-Webhook-Signature": "sha256=" and the lower-case hex HMAC-SHA256 of
// the exact body bytes under the shared secret. An inbound message must also carry a signed
// `timestamp` within the accepted window, and a signed body is accepted only once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

struct WebhookSettings {
  // The inbound endpoint listens on every interface unless told otherwise.
  std::string listen_host = "0.0.0.0";
  // Each callback POST's limit.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  // How far an inbound `timestamp` may lie from now, either way.
  std::chrono::seconds timestamp_window{300};
  // The pause after each piece of a reply cut into several.
  std::chrono::milliseconds chunk_pause{100};
};

// "sha256=" followed by the 64 lower-case hex digits of HMAC-SHA256(secret, body).
std::string compute_webhook_signature(std::string_view secret, std::string_view body);

// Whether `given` equals `expected` byte for byte; every byte pair is examined when the lengths
// agree.
bool webhook_signature_matches(std::string_view given, std::string_view expected);

// The inbound body's members as the data of a message; nothing when the body is not an object
// or its `message` is absent, not a string or empty.
struct WebhookPayload {
  std::string message;
  std::string sender_id = "webhook-user";
  std::string sender_name = "Webhook User";
  std::optional<std::string> thread_id;
  bool is_group = false;
  std::map<std::string, MetadataValue, std::less<>> metadata;
};
std::optional<WebhookPayload> parse_webhook_payload(const nlohmann::json& body);

// The signed bodies seen within the time window, so that a repeated one is refused.
class WebhookReplayGuard {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WebhookReplayGuard(std::chrono::seconds window) : window_(window) {}
  // True when the signature was not seen within the window (it is remembered from now on).
  bool first_sighting(const std::string& signature, Clock::time_point now = Clock::now());

 private:
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> seen_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

class WebhookAdapter final : public ChannelAdapter {
 public:
  WebhookAdapter(extensions::SecretText secret, std::uint16_t listen_port,
                 std::optional<std::string> callback_url, WebhookSettings settings = {});
  ~WebhookAdapter() override;

  std::string name() const override { return "webhook"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("webhook"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser&) override { return {}; }
  AdapterResult stop() override;

  // The port the latest server bound (the configured one, or the one picked for port 0); 0
  // before a bind succeeded.
  std::uint16_t bound_port() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::uint16_t listen_port_;
  std::optional<std::string> callback_url_;
  WebhookSettings settings_;
  std::stop_source shutdown_;
  std::mutex servers_mutex_;
  std::vector<std::jthread> servers_;
};

}  // namespace velmiros::channels
