// `[default_model]`: the system-wide default LLM, which a fresh installation runs with.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct DefaultModelConfig {
  std::string provider = "openrouter";
  std::string model = "nvidia/nemotron-3-super-120b-a12b:free";
  // Names the variable that holds the key; the key itself never stands in config.toml.
  std::string api_key_env = "OPENROUTER_API_KEY";
  // Absent: the driver factory picks the provider's endpoint. Empty is a present endpoint.
  std::optional<std::string> base_url;

  bool operator==(const DefaultModelConfig&) const = default;
};
VELMIROS_RECORD(DefaultModelConfig, provider, model, api_key_env, base_url)
VELMIROS_RECORD_CODEC(DefaultModelConfig)

DefaultModelConfig default_default_model_config();
std::expected<DefaultModelConfig, ReadError> read_default_model_config(const Value& value);

}  // namespace velmiros::types
