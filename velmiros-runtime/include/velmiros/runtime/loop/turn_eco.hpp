// What a turn reports about its eco mode: how sure the adaptive choice of mode was, and what the
// applied compression saved against no compression, the recommended mode and balanced mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/memory/usage/eco_counterfactual.hpp"
#include "velmiros/types/models/adaptive_eco_records.hpp"
#include "vesk/compression/compression_metrics.hpp"

namespace velmiros::runtime {

// In [0, 1]: the semantic score (0.88 when none) times 0.58, lowered for a tripped circuit
// breaker, blocked hysteresis and a shadow-only mismatch, raised for a provider prompt cache.
float adaptive_eco_score(const types::AdaptiveEcoTurnSnapshot& snapshot,
                         std::optional<float> semantic_score);

// Absent when the mode is off and there is no snapshot. The extra compressions serve only the
// figures; their texts are discarded.
std::optional<memory::EcoCounterfactual> compute_eco_counterfactual(
    std::string_view user_message, vesk::compression::EfficientMode applied,
    const vesk::compression::CompressionMetrics& compression, std::uint8_t savings_pct,
    const std::optional<types::AdaptiveEcoTurnSnapshot>& snapshot);

// What the process's turns compressed under one key: per eco mode ("off", "balanced",
// "aggressive") and per agent and mode ("<agent id>::<mode>"). They only grow.
struct CompressionCounter {
  std::uint64_t turns = 0;
  std::uint64_t original_tokens_est = 0;    // the user messages', bytes / 4 + 1 each
  std::uint64_t compressed_tokens_est = 0;  // the texts sent in their place, likewise
  std::uint64_t savings_pct_total = 0;      // the turns' savings percentages, summed
};

// Adds one turn's user message and its compressed text under the mode's key (lower-cased; an
// empty name counts as "off") and under the agent's key for that mode.
void record_compression_counters(std::string_view agent_id, std::string_view mode_name,
                                 std::string_view user_text, std::string_view compressed_text,
                                 std::uint8_t savings_pct);
// The counter under `key` so far (all zero when no turn added to it).
CompressionCounter compression_counter(const std::string& key);

}  // namespace velmiros::runtime
