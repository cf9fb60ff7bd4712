// The other files of an imported agent runtime's older YAML layout: its `config.yaml` (default
// model and memory settings) and the `agent.yaml` of each agent folder. They are read by the
// same rules as a channel file (legacy_yaml_channel.hpp): a mapping whose keys are matched
// exactly, unknown keys skipped, a key given twice refused, every absent key at its default.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/types/config/legacy_yaml_channel.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

struct LegacyYamlMemoryConfig {
  std::optional<float> decay_rate;

  bool operator==(const LegacyYamlMemoryConfig&) const = default;
};
VELMIROS_RECORD(LegacyYamlMemoryConfig, decay_rate)

struct LegacyYamlConfig {
  std::string provider = "anthropic";
  std::string model = "claude-sonnet-4-20250514";
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<LegacyYamlMemoryConfig> memory;

  bool operator==(const LegacyYamlConfig&) const = default;
};
VELMIROS_RECORD(LegacyYamlConfig, provider, model, api_key_env, base_url, temperature, max_tokens,
                memory)

struct LegacyYamlAgent {
  std::string name = "unnamed";
  std::string description;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> system_prompt;
  std::vector<std::string> tools;
  std::optional<std::string> tool_profile;
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  std::vector<std::string> tags;

  bool operator==(const LegacyYamlAgent&) const = default;
};
VELMIROS_RECORD(LegacyYamlAgent, name, description, model, provider, system_prompt, tools,
                tool_profile, api_key_env, base_url, tags)

// The record every key of `config.yaml` falls back to.
LegacyYamlConfig default_legacy_yaml_config();

// Parse the whole text of a `config.yaml` or an `agent.yaml`. A text without content reads as
// the defaults; a top level other than a mapping is refused ("struct LegacyYamlConfig",
// "struct LegacyYamlAgent"). Errors carry the key path and the place in the text.
std::expected<LegacyYamlConfig, ReadError> read_legacy_yaml_config(std::string_view text);
std::expected<LegacyYamlAgent, ReadError> read_legacy_yaml_agent(std::string_view text);

}  // namespace velmiros::types
