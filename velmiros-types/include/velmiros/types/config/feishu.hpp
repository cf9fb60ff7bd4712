// The `channels.feishu` section: the adapter for the Feishu/Lark Open Platform.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// How the Feishu adapter receives events: HTTP callbacks to its own listener, or a WebSocket
// connection that it keeps to the platform.
enum class FeishuConnectionMode { Webhook, Websocket };

template <>
struct EnumTraits<FeishuConnectionMode> {
  static constexpr std::string_view name = "FeishuConnectionMode";
  // A wrong `mode` names both choices as "one of", like the other enumerations of the sections.
  static constexpr bool names_listed = true;
  static constexpr std::array<EnumEntry<FeishuConnectionMode>, 2> entries{{
      {FeishuConnectionMode::Webhook, "webhook", "Webhook"},
      {FeishuConnectionMode::Websocket, "websocket", "Websocket"},
  }};
};

// The fields from `webhook_port` to `bot_names` are used in webhook mode only. The app secret
// and the encryption key are named by environment variables; `verification_token` is the one
// credential held here as itself.
struct FeishuConfig {
  std::string app_id;
  std::string app_secret_env = "FEISHU_APP_SECRET";
  FeishuConnectionMode mode = FeishuConnectionMode::Websocket;
  std::uint16_t webhook_port = 8453;
  // "intl", "lark" and "international" (any letter case) select the Lark edition.
  std::string region = "cn";
  std::string webhook_path = "/feishu/webhook";
  std::optional<std::string> verification_token;
  std::optional<std::string> encrypt_key_env;
  std::vector<std::string> bot_names;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const FeishuConfig&) const = default;
};
VELMIROS_RECORD(FeishuConfig, app_id, app_secret_env, mode, webhook_port, region, webhook_path,
                verification_token, encrypt_key_env, bot_names, default_agent, overrides)
inline RecordRules velmiros_record_rules(const FeishuConfig*) {
  return {.secret_fields = {"verification_token"}};
}
VELMIROS_RECORD_CODEC(FeishuConfig)

std::expected<FeishuConfig, ReadError> read_feishu_config(const Value& value);

}  // namespace velmiros::types
