// The `adaptive_eco` section: adaptive eco mode recommends, turn by turn, how strongly the
// prompt is compressed and, when enforcing, applies it; a circuit breaker falls back when
// compressed prompts keep their meaning too poorly.
#pragma once

#include <cstdint>
#include <expected>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct AdaptiveEcoConfig {
  bool enabled = false;
  // When false the recommended mode is only recorded.
  bool enforce = false;
  std::uint32_t enforce_min_consecutive_turns = 2;
  bool allow_aggressive_on_structured = false;
  // Lowest meaning-preservation score of a compressed prompt that counts as good.
  float semantic_floor = 0.82f;
  bool circuit_breaker_enabled = true;
  std::uint32_t circuit_breaker_window = 12;
  std::uint32_t circuit_breaker_min_below_floor = 3;
  std::uint64_t post_circuit_cooldown_secs = 0;
  std::uint64_t min_secs_between_enforced_changes = 0;
  std::uint64_t provider_prompt_cache_ttl_secs = 300;
  bool cache_ttl_dampens_raises = true;
  std::uint32_t circuit_breaker_extra_window_when_prompt_cache = 6;

  bool operator==(const AdaptiveEcoConfig&) const = default;
};
VELMIROS_RECORD(AdaptiveEcoConfig, enabled, enforce, enforce_min_consecutive_turns,
                allow_aggressive_on_structured, semantic_floor, circuit_breaker_enabled,
                circuit_breaker_window, circuit_breaker_min_below_floor, post_circuit_cooldown_secs,
                min_secs_between_enforced_changes, provider_prompt_cache_ttl_secs,
                cache_ttl_dampens_raises, circuit_breaker_extra_window_when_prompt_cache)
VELMIROS_RECORD_CODEC(AdaptiveEcoConfig)

std::expected<AdaptiveEcoConfig, ReadError> read_adaptive_eco_config(const Value& value);

}  // namespace velmiros::types
