// Whether a turn may be answered by the native inference server's deterministic planner instead
// of the ordinary tool loop: only agents on the language vendor's own stack, with planner mode
// on, a planner URL, an open memory graph and a message that asks for work.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/native_infer_routing.hpp"
#include "velmiros/types/agents/manifest_metadata.hpp"
#include "velmiros/types/models/model_catalog_entry.hpp"

namespace velmiros::runtime {

// The provider name (lower-cased, "_" as "-") names an inference server, or else its URL
// (lower-cased) contains "/velmir/v1" or ":8787".
bool provider_is_inference_server(std::string_view provider,
                                  const std::optional<std::string>& provider_url);

// VELMIR_PLANNER_MODE, trimmed and lower-cased: "1", "on", "true" force the planner on, "0",
// "off", "false" off; any other value or none leaves the choice to the agent and its model.
std::optional<bool> planner_mode_env_override(const EnvLookup& env);

// Planner mode from VELMIR_PLANNER_MODE, the manifest's `planner_mode`, then the model tier.
bool planner_mode_enabled(const types::ManifestMetadata& metadata,
                          std::optional<types::ModelTier> tier, bool inference_server,
                          const EnvLookup& env);

struct PlannerEligibilityInput {
  std::string agent_id;
  std::string provider;
  std::string model;
  std::optional<std::string> provider_url;
  const types::ManifestMetadata& metadata;
  std::optional<types::ModelTier> tier;
  bool graph_memory_present = false;
  bool conversation_only = false;
  // Only reported: the VELMIR_HOST_CONVERSATION_TOOL_GATE switch as the agent sees it.
  bool host_conversation_tool_gate = false;
};

struct PlannerEligibility {
  bool eligible = false;
  bool planner_mode_on = false;
  std::optional<std::string> native_infer_url;
};

// Decides and logs the decision as one event.
PlannerEligibility resolve_planner_eligibility(const PlannerEligibilityInput& input,
                                               const EnvLookup& env);

}  // namespace velmiros::runtime
