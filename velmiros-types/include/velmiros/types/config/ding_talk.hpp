// The `channels.dingtalk` section: a DingTalk robot in webhook mode (the stream mode is the
// separate `dingtalk_stream` section). Credentials are named by environment variables.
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

struct DingTalkConfig {
  std::string access_token_env = "DINGTALK_ACCESS_TOKEN";
  // Required like the token: unresolved, the robot gets no adapter, since callbacks could not be
  // verified nor replies signed.
  std::string secret_env = "DINGTALK_SECRET";
  std::uint16_t webhook_port = 8457;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;
  // The robot's own secret for the callbacks it posts, where it has one apart from the sending
  // secret; unresolved, callbacks are checked with the sending secret.
  std::string callback_secret_env = "DINGTALK_CALLBACK_SECRET";

  bool operator==(const DingTalkConfig&) const = default;
};
VELMIROS_RECORD(DingTalkConfig, access_token_env, secret_env, webhook_port, default_agent,
                overrides, callback_secret_env)
VELMIROS_RECORD_CODEC(DingTalkConfig)

std::expected<DingTalkConfig, ReadError> read_ding_talk_config(const Value& value);

}  // namespace velmiros::types
