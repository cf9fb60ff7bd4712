// The `channels.webhook` section: the generic webhook channel through which any program can
// exchange messages with the agents. The signing secret is named by an environment variable.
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

struct WebhookConfig {
  std::string secret_env = "WEBHOOK_SECRET";
  // Inbound messages arrive at the path "/webhook".
  std::uint16_t listen_port = 8460;
  // Where outbound messages are posted; absent, the channel cannot send.
  std::optional<std::string> callback_url;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const WebhookConfig&) const = default;
};
VELMIROS_RECORD(WebhookConfig, secret_env, listen_port, callback_url, default_agent, overrides)
VELMIROS_RECORD_CODEC(WebhookConfig)

std::expected<WebhookConfig, ReadError> read_webhook_config(const Value& value);

}  // namespace velmiros::types
