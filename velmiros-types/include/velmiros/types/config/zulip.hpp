// The `channels.zulip` section: a Zulip server reached as a bot account, whose API key is named by
// an environment variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct ZulipConfig {
  std::string server_url;
  std::string bot_email;
  std::string api_key_env = "ZULIP_API_KEY";
  ConvertedTextList streams;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const ZulipConfig&) const = default;
};
VELMIROS_RECORD(ZulipConfig, server_url, bot_email, api_key_env, streams, default_agent, overrides)
VELMIROS_RECORD_CODEC(ZulipConfig)

std::expected<ZulipConfig, ReadError> read_zulip_config(const Value& value);

}  // namespace velmiros::types
