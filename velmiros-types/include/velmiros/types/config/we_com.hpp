// The `channels.wecom` section: a WeCom application in callback mode. The application secret is
// named by an environment variable; the callback token and encryption key are held here.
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

struct WeComConfig {
  std::string corp_id;
  // Text, not an integer.
  std::string agent_id;
  std::string secret_env = "WECOM_SECRET";
  // Callback server, path /wecom/webhook.
  std::uint16_t webhook_port = 8454;
  // Checks the signature of each callback; unset: callbacks fail.
  std::optional<std::string> token;
  // Decrypts callback payloads; unset: callbacks fail.
  std::optional<std::string> encoding_aes_key;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const WeComConfig&) const = default;
};
VELMIROS_RECORD(WeComConfig, corp_id, agent_id, secret_env, webhook_port, token, encoding_aes_key,
                default_agent, overrides)
inline RecordRules velmiros_record_rules(const WeComConfig*) {
  return {.secret_fields = {"token", "encoding_aes_key"}};
}
VELMIROS_RECORD_CODEC(WeComConfig)

std::expected<WeComConfig, ReadError> read_we_com_config(const Value& value);

}  // namespace velmiros::types
