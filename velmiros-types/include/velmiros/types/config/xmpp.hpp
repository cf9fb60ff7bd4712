// The `channels.xmpp` section: an XMPP account. The password is named by an environment
// variable, resolved when the adapter starts.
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

struct XmppConfig {
  // The address (JID) of the account.
  std::string jid;
  std::string password_env = "XMPP_PASSWORD";
  std::string server;
  std::uint16_t port = 5222;
  // Group chat rooms served; any element is taken as text.
  ConvertedTextList rooms;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const XmppConfig&) const = default;
};
VELMIROS_RECORD(XmppConfig, jid, password_env, server, port, rooms, default_agent, overrides)
VELMIROS_RECORD_CODEC(XmppConfig)

std::expected<XmppConfig, ReadError> read_xmpp_config(const Value& value);

}  // namespace velmiros::types
