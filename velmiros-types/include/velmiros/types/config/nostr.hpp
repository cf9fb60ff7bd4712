// The `channels.nostr` section: Nostr relays. The private key is named by an environment variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct NostrConfig {
  std::string private_key_env = "NOSTR_PRIVATE_KEY";
  // WebSocket addresses of the relays; a section without the key gets one public relay,
  // an empty list given in the file stays empty (and the adapter does not start).
  ConvertedTextList relays = {{"wss://relay.damus.io"}};
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const NostrConfig&) const = default;
};
VELMIROS_RECORD(NostrConfig, private_key_env, relays, default_agent, overrides)
VELMIROS_RECORD_CODEC(NostrConfig)

std::expected<NostrConfig, ReadError> read_nostr_config(const Value& value);

}  // namespace velmiros::types
