// What a turn reports about its eco mode: how sure the adaptive choice of mode was, and what the
// applied compression saved against no compression, the recommended mode and balanced mode.
#pragma once

#include <optional>
#include <string_view>

#include "velmiros/memory/usage/eco_counterfactual.hpp"
#include "velmiros/types/adaptive_eco_records.hpp"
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

}  // namespace velmiros::runtime
