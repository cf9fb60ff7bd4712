// The `channels.discord` section: one bot on the Discord gateway.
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

struct DiscordConfig {
  std::string bot_token_env = "DISCORD_BOT_TOKEN";
  // Guild ids the bot is limited to; empty sets no limit.
  ConvertedTextList allowed_guilds;
  // User ids whose messages are accepted; empty accepts everyone.
  ConvertedTextList allowed_users;
  std::optional<std::string> default_agent;
  // Gateway intents sent when identifying: guild messages (1 << 9), direct messages
  // (1 << 12) and message content (1 << 15). Any bit mask is kept as written.
  std::uint64_t intents = 37376;
  bool ignore_bots = true;
  // Where outbound messages go when the sender names no recipient.
  std::optional<std::string> default_channel_id;
  ChannelOverrides overrides;

  bool operator==(const DiscordConfig&) const = default;
};
VELMIROS_RECORD(DiscordConfig, bot_token_env, allowed_guilds, allowed_users, default_agent, intents,
                ignore_bots, default_channel_id, overrides)
VELMIROS_RECORD_CODEC(DiscordConfig)

std::expected<DiscordConfig, ReadError> read_discord_config(const Value& value);

}  // namespace velmiros::types
