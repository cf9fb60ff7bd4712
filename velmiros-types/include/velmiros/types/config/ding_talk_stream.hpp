// The `channels.dingtalk_stream` section: DingTalk over a long-lived stream connection instead of
// an inbound webhook. The app key, app secret and robot code are named by environment variables.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct DingTalkStreamConfig {
  std::string app_key_env = "DINGTALK_APP_KEY";
  std::string app_secret_env = "DINGTALK_APP_SECRET";
  // Without a value the app key serves as the robot code.
  std::string robot_code_env = "DINGTALK_ROBOT_CODE";
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const DingTalkStreamConfig&) const = default;
};
VELMIROS_RECORD(DingTalkStreamConfig, app_key_env, app_secret_env, robot_code_env, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(DingTalkStreamConfig)

DingTalkStreamConfig default_ding_talk_stream_config();
std::expected<DingTalkStreamConfig, ReadError> read_ding_talk_stream_config(const Value& value);

}  // namespace velmiros::types
