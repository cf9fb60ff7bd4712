// The `channels.slack` section: a Slack workspace reached over Socket Mode with an app-level
// token and a bot token, both named by environment variables.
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

struct SlackConfig {
  // Socket Mode connection.
  std::string app_token_env = "SLACK_APP_TOKEN";
  std::string bot_token_env = "SLACK_BOT_TOKEN";
  // Channel ids; numbers are taken as their text.
  ConvertedTextList allowed_channels;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;
  bool auto_thread_reply = true;
  std::uint64_t thread_ttl_hours = 24;
  // Sent as both the link and the media unfurl flag of every post.
  bool unfurl_links = true;

  bool operator==(const SlackConfig&) const = default;
};
VELMIROS_RECORD(SlackConfig, app_token_env, bot_token_env, allowed_channels, default_agent,
                overrides, auto_thread_reply, thread_ttl_hours, unfurl_links)
VELMIROS_RECORD_CODEC(SlackConfig)

SlackConfig default_slack_config();
std::expected<SlackConfig, ReadError> read_slack_config(const Value& value);

}  // namespace velmiros::types
