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
#include "velmiros/types/model_catalog_entry.hpp"

namespace velmiros::runtime {

// The provider is the vendor's package word and the model is that word or begins with it and
// "/" (both lower-cased, trimmed).
bool is_veskcode_stack(std::string_view provider, std::string_view model);

// The provider name (lower-cased, "_" as "-") names an inference server, or else its URL
// (lower-cased) contains "/velmir/v1" or ":8787".
bool provider_is_inference_server(std::string_view provider,
                                  const std::optional<std::string>& provider_url);

// The base URL the planner would use: absent off the vendor stack; else VELMIR_NATIVE_INFER_URL,
// else the provider URL of an inference server; trimmed of white space and trailing "/", and cut
// at the last "/velmir/v1/infer", then "/velmir/v1", then "/v1".
std::optional<std::string> native_infer_url_for_provider(
    std::string_view provider, const std::optional<std::string>& provider_url,
    std::string_view model, const EnvLookup& env);

// Planner mode from VELMIR_PLANNER_MODE, the manifest's `planner_mode`, then the model tier.
bool planner_mode_enabled(const std::map<std::string, nlohmann::json>& metadata,
                          std::optional<types::ModelTier> tier, bool inference_server,
                          const EnvLookup& env);

struct PlannerEligibilityInput {
  std::string agent_id;
  std::string provider;
  std::string model;
  std::optional<std::string> provider_url;
  const std::map<std::string, nlohmann::json>& metadata;
  std::optional<types::ModelTier> tier;
  bool graph_memory_present = false;
  bool conversation_only = false;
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
