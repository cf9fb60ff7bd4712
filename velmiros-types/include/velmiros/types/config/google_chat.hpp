// The `channels.google_chat` section: events arrive on a local webhook listener; the service
// account key (a JSON document) is named by an environment variable.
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

struct GoogleChatConfig {
  std::string service_account_env = "GOOGLE_CHAT_SERVICE_ACCOUNT";
  ConvertedTextList space_ids;
  std::uint16_t webhook_port = 8444;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const GoogleChatConfig&) const = default;
};
VELMIROS_RECORD(GoogleChatConfig, service_account_env, space_ids, webhook_port, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(GoogleChatConfig)

std::expected<GoogleChatConfig, ReadError> read_google_chat_config(const Value& value);

}  // namespace velmiros::types
