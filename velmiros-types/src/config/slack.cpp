// Reading of `channels.slack`.
#include "velmiros/types/config/slack.hpp"

namespace velmiros::types {

// Produces a SlackConfig either from its member defaults or from a parsed value, where failure
// yields a ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(SlackConfig)

SlackConfig default_slack_config() {
  return {};
}

std::expected<SlackConfig, ReadError> read_slack_config(const Value& value) {
  return read_value<SlackConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
