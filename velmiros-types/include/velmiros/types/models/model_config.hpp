// Which language model an agent talks to: its own model settings, the models it falls back to,
// and the optional routing of turns to three models by the complexity of the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// The `model` table of a manifest. "default" (or an empty text) as provider or model stands for
// the configured default model, which the kernel puts in place when it spawns the agent.
struct ModelConfig {
  std::string provider = "default";
  std::string model = "default";
  std::uint32_t max_tokens = 4096;
  float temperature = 0.7f;
  std::string system_prompt = "You are a helpful AI agent.";
  // Name of the environment variable that holds the provider's API key.
  std::optional<std::string> api_key_env;
  // Endpoint used instead of the provider's usual one.
  std::optional<std::string> base_url;

  bool operator==(const ModelConfig&) const = default;
};
VELMIROS_RECORD(ModelConfig, provider, model, max_tokens, temperature, system_prompt, api_key_env,
                base_url)
VELMIROS_RECORD_CODEC(ModelConfig)
inline RecordRules velmiros_record_rules(const ModelConfig*) {
  return {.aliases = {{"name", "model"}}};
}

// One entry of a manifest's `fallback_models`, tried in list order after the agent's own model.
struct FallbackModel {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;

  bool operator==(const FallbackModel&) const = default;
};
VELMIROS_RECORD(FallbackModel, provider, model, api_key_env, base_url)
VELMIROS_RECORD_CODEC(FallbackModel)
inline RecordRules velmiros_record_rules(const FallbackModel*) {
  return {.required = {"provider", "model"}};
}

// The `routing` table: a turn whose complexity score is below `simple_threshold` goes to
// `simple_model`, below `complex_threshold` to `medium_model`, otherwise to `complex_model`.
struct ModelRoutingConfig {
  std::string simple_model = "claude-haiku-4-5-20251001";
  std::string medium_model = "claude-sonnet-4-20250514";
  std::string complex_model = "claude-sonnet-4-20250514";
  std::uint32_t simple_threshold = 100;
  std::uint32_t complex_threshold = 500;

  bool operator==(const ModelRoutingConfig&) const = default;
};
VELMIROS_RECORD(ModelRoutingConfig, simple_model, medium_model, complex_model, simple_threshold,
                complex_threshold)
VELMIROS_RECORD_CODEC(ModelRoutingConfig)

ModelConfig default_model_config();
ModelRoutingConfig default_model_routing_config();

// An independent copy of the model settings.
ModelConfig clone_model_config(const ModelConfig& config);

// The model that routing picks for a request of this complexity score. Both comparisons are
// strict, so thresholds in the wrong order simply leave the middle model unused.
const std::string& routed_model_for_score(const ModelRoutingConfig& routing, std::uint32_t score);

}  // namespace velmiros::types
