// The `channels.whatsapp` section: the Business (Cloud) API with its local webhook listener, and
// the WhatsApp Web gateway for a personal account linked by QR code.
// Credentials are named by the environment variable that holds them, never held here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct WhatsAppConfig {
  std::string access_token_env = "WHATSAPP_ACCESS_TOKEN";
  // The token a webhook verification request must present.
  std::string verify_token_env = "WHATSAPP_VERIFY_TOKEN";
  // The business phone number messages are sent from.
  std::string phone_number_id;
  std::uint16_t webhook_port = 8443;
  std::string gateway_url_env = "WHATSAPP_WEB_GATEWAY_URL";
  // Senders whose messages are accepted, kept exactly as written; empty accepts everyone.
  ConvertedTextList allowed_users;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const WhatsAppConfig&) const = default;
};
VELMIROS_RECORD(WhatsAppConfig, access_token_env, verify_token_env, phone_number_id, webhook_port,
                gateway_url_env, allowed_users, default_agent, overrides)
VELMIROS_RECORD_CODEC(WhatsAppConfig)

std::expected<WhatsAppConfig, ReadError> read_whats_app_config(const Value& value);

}  // namespace velmiros::types
