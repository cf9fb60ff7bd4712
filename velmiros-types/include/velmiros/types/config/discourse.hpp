// The `channels.discourse` section: a Discourse forum. The API key is named by an environment
// variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct DiscourseConfig {
  std::string base_url;
  std::string api_key_env = "DISCOURSE_API_KEY";
  // The forum user on whose behalf the key acts.
  std::string api_username = "system";
  // Category slugs followed (exact comparison); empty: every category.
  ConvertedTextList categories;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const DiscourseConfig&) const = default;
};
VELMIROS_RECORD(DiscourseConfig, base_url, api_key_env, api_username, categories, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(DiscourseConfig)

std::expected<DiscourseConfig, ReadError> read_discourse_config(const Value& value);

}  // namespace velmiros::types
