// The WhatsApp adapter. Without a gateway address replies go to the Cloud API messages endpoint
// of the configured phone number id with the bearer access token, and the Cloud API's webhook
// is served on "/webhook" of the webhook port (GET: the subscription handshake with the verify
// token; POST: notifications, each counted only with "X-Hub-Signature-256" under the app secret,
// a message time within the accepted window, and once). With a gateway address every reply goes
// as plain text to the local WhatsApp Web gateway, which delivers incoming messages to the
// agents itself, and the adapter's own message stream carries nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kWhatsAppPublicApi = "https://graph.facebook.com";

struct WhatsAppSettings {
  // The Cloud API base, before "/v21.0/".
  std::string api_base = std::string(kWhatsAppPublicApi);
  // Every request's limit.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The longest wait a rate-limited reply may ask for before its one retry.
  std::chrono::milliseconds max_retry_wait{std::chrono::seconds(30)};
  // The key of the webhook notifications' signature (the app secret).
  extensions::SecretText app_secret;
  std::string listen_host = "127.0.0.1";
  std::chrono::seconds replay_window{300};
};

// The text messages of a Cloud API notification for the phone number id (any, when empty) from
// admitted senders (all, when the list is empty), in order.
std::vector<ChannelMessage> whatsapp_notification_messages(
    const nlohmann::json& body, std::string_view phone_number_id,
    const std::vector<std::string>& allowed_users);

class WhatsAppAdapter final : public ChannelAdapter {
 public:
  WhatsAppAdapter(std::string phone_number_id, extensions::SecretText access_token,
                  extensions::SecretText verify_token, std::uint16_t webhook_port,
                  std::vector<std::string> allowed_users, WhatsAppSettings settings = {});
  ~WhatsAppAdapter() override;

  // Selects Web mode with a non-empty address; an empty one keeps the Cloud API mode.
  WhatsAppAdapter& with_gateway_url(std::optional<std::string> gateway_url);
  const std::optional<std::string>& gateway_url() const { return gateway_url_; }

  std::string name() const override { return "whatsapp"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::WhatsApp); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

  // One Cloud API text message per piece of at most 4096 bytes.
  AdapterResult api_send_message(const std::string& to, std::string_view text);
  // The port the webhook listener bound; 0 before it did.
  std::uint16_t bound_port() const { return bound_port_.load(); }

 private:
  AdapterResult post_json(const std::string& url, const std::string& body, bool with_token,
                          std::string_view error_prefix);
  std::string messages_url() const;

  std::string phone_number_id_;
  extensions::SecretText access_token_;
  extensions::SecretText verify_token_;
  std::uint16_t webhook_port_;
  std::vector<std::string> allowed_users_;
  std::optional<std::string> gateway_url_;
  WhatsAppSettings settings_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
  std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace velmiros::channels
