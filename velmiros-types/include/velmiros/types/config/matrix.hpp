// The `channels.matrix` section: an account on a Matrix homeserver. The access token is named by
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

struct MatrixConfig {
  // Base URL without a path; the client-server API paths are appended to it.
  std::string homeserver_url = "https://matrix.org";
  // The account the adapter acts as; its own events are not passed on.
  std::string user_id;
  std::string access_token_env = "MATRIX_ACCESS_TOKEN";
  // Room IDs served; empty: every joined room.
  ConvertedTextList allowed_rooms;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  bool auto_accept_invites = false;
  ChannelOverrides overrides;

  bool operator==(const MatrixConfig&) const = default;
};
VELMIROS_RECORD(MatrixConfig, homeserver_url, user_id, access_token_env, allowed_rooms,
                default_agent, auto_accept_invites, overrides)
VELMIROS_RECORD_CODEC(MatrixConfig)

std::expected<MatrixConfig, ReadError> read_matrix_config(const Value& value);

}  // namespace velmiros::types
