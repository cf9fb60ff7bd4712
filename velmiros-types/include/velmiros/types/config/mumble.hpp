// The `channels.mumble` section: a Mumble server reached by host and port; the server password is
// named by an environment variable.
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

struct MumbleConfig {
  std::string host;
  std::uint16_t port = 64738;
  std::string username = "marlquin";
  std::string password_env = "MUMBLE_PASSWORD";
  std::string channel;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const MumbleConfig&) const = default;
};
VELMIROS_RECORD(MumbleConfig, host, port, username, password_env, channel, default_agent, overrides)
VELMIROS_RECORD_CODEC(MumbleConfig)

MumbleConfig default_mumble_config();
std::expected<MumbleConfig, ReadError> read_mumble_config(const Value& value);

}  // namespace velmiros::types
