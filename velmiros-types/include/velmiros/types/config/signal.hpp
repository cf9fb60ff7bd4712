// The `channels.signal` section: a signal-cli REST API service. It carries no credential.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct SignalConfig {
  std::string api_url = "http://localhost:8080";
  // The account the channel runs as; empty: the channel is not started.
  std::string phone_number;
  // Empty: every sender is accepted.
  ConvertedTextList allowed_users;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const SignalConfig&) const = default;
};
VELMIROS_RECORD(SignalConfig, api_url, phone_number, allowed_users, default_agent, overrides)
VELMIROS_RECORD_CODEC(SignalConfig)

std::expected<SignalConfig, ReadError> read_signal_config(const Value& value);

}  // namespace velmiros::types
