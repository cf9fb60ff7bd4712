// The `channels.messenger` section: events arrive on a local webhook listener, verified with a
// verify token; replies are sent with a Page Access Token. Both are named by environment variables.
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

struct MessengerConfig {
  std::string page_token_env = "MESSENGER_PAGE_TOKEN";
  std::string verify_token_env = "MESSENGER_VERIFY_TOKEN";
  std::uint16_t webhook_port = 8452;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const MessengerConfig&) const = default;
};
VELMIROS_RECORD(MessengerConfig, page_token_env, verify_token_env, webhook_port, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(MessengerConfig)

MessengerConfig default_messenger_config();
std::expected<MessengerConfig, ReadError> read_messenger_config(const Value& value);

}  // namespace velmiros::types
