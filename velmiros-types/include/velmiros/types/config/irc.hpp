// The `channels.irc` section: one bot on one IRC server, over plain TCP or TLS, joining a list
// of channels.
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

struct IrcConfig {
  // An empty host keeps the channel from starting.
  std::string server = "irc.libera.chat";
  std::uint16_t port = 6667;
  std::string nick = "marlquin";
  // Unset: the server takes no password.
  std::optional<std::string> password_env;
  // IRC channel names, taken as written (no prefix added or dropped).
  ConvertedTextList channels;
  bool use_tls = false;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const IrcConfig&) const = default;
};
VELMIROS_RECORD(IrcConfig, server, port, nick, password_env, channels, use_tls, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(IrcConfig)

std::expected<IrcConfig, ReadError> read_irc_config(const Value& value);

}  // namespace velmiros::types
