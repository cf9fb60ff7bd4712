// The helpers of a turn's eco (prompt compression) decision: mode parsing and downgrade, the
// provider's prompt-cache class, the circuit breaker on low semantic scores, the recommendation
// with its reason codes, and the gate that lets an enforced change through only after it was
// recommended on enough consecutive turns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/usage/usage_store.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/config/adaptive_eco.hpp"

namespace velmiros::kernel {

// "off", "balanced" or "aggressive", by containment: "very aggressive" is aggressive, any
// other non-empty text balanced, the empty text off.
std::string parse_efficient_mode(std::string_view text);
// One step weaker: aggressive -> balanced, everything else -> off.
std::string step_down_eco_mode(std::string_view text);
// The usage row of a turn's adaptive-eco decision (the snapshot its efficient-mode step stored
// under the manifest's metadata key "adaptive_eco"), without the agent and the loop's
// measurements; none when there is no readable snapshot, or when adaptive eco is off and the
// user did not ask for the adaptive mode.
std::optional<memory::AdaptiveEcoEventRecord> adaptive_eco_event_of(
    const types::AgentManifest& manifest, bool adaptive_eco_enabled);
// "explicit_prompt_cache", "implicit_automatic", "limited_or_none", "none_local",
// "routed_provider_dependent" or "unknown".
std::string provider_cache_capability(std::string_view provider);

struct CircuitDecision {
  std::string mode;
  bool tripped = false;
};
CircuitDecision eco_circuit_breaker(std::string_view mode, const types::AdaptiveEcoConfig& config,
                                    const std::vector<float>& recent_scores);

struct EcoRecommendation {
  std::string base_mode;
  std::string recommended_mode;
  std::string provider;
  std::string model;
  std::string cache_capability;
  std::optional<double> input_price_per_million;
  std::vector<std::string> reason_codes;
  bool enforce = false;
  bool shadow_only = true;
  std::optional<std::string> content_recommendation;
  float content_confidence = 0.0f;
  std::optional<std::string> compression_profile;
  std::optional<std::string> streak_key;
  std::uint32_t cache_prompt_streak = 0;
  std::optional<std::uint64_t> cache_effective_ttl_secs;
};

// `adaptive_compression`: the VESK_ADAPTIVE_COMPRESSION switch, read by the caller.
EcoRecommendation recommend_eco_mode(const types::AdaptiveEcoConfig& config,
                                     const types::AgentManifest& manifest, std::string_view message,
                                     const runtime::ModelCatalog* catalog,
                                     bool adaptive_compression);

// min(T·(100 + 10·min(streak, 10))/100, 2T, 86400) with T at least 1.
std::uint64_t effective_cache_ttl(std::uint64_t ttl_secs, std::uint32_t streak);

// Pending enforced changes per agent.
class EcoChangeGate {
 public:
  struct Decision {
    std::string mode;
    bool blocked = false;
  };
  Decision gate(const base::Uuid& agent, std::string_view current, std::string_view recommended,
                std::uint32_t min_consecutive);

 private:
  struct Pending {
    std::string mode;
    std::uint32_t count = 0;
  };
  base::ConcurrentMap<base::Uuid, Pending> pending_;
};

}  // namespace velmiros::kernel
