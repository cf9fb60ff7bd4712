// The `channels.telegram` section: one bot on the Telegram Bot API, reached by long polling.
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

struct TelegramConfig {
  std::string bot_token_env = "TELEGRAM_BOT_TOKEN";
  // User ids whose messages are accepted, written as numbers or texts; empty accepts
  // everyone.
  ConvertedTextList allowed_users;
  std::optional<std::string> default_agent;
  std::uint64_t poll_interval_secs = 1;
  // Base URL of the Bot API server; unset means the public endpoint.
  std::optional<std::string> api_url;
  // Where outbound messages go when the sender names no recipient.
  std::optional<std::string> default_chat_id;
  ChannelOverrides overrides;

  bool operator==(const TelegramConfig&) const = default;
};
VELMIROS_RECORD(TelegramConfig, bot_token_env, allowed_users, default_agent, poll_interval_secs,
                api_url, default_chat_id, overrides)
VELMIROS_RECORD_CODEC(TelegramConfig)

std::expected<TelegramConfig, ReadError> read_telegram_config(const Value& value);

}  // namespace velmiros::types
