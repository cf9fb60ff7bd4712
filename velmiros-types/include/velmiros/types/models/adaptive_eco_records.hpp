// The records of adaptive eco mode: the decision of one turn, read from JSON, and the two
// reports the usage API writes (the event counters of a window and its replay statistics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// How far the prompt of one turn is compressed, and why.
struct AdaptiveEcoTurnSnapshot {
  std::string effective_mode;
  std::string recommended_mode;
  std::optional<std::string> base_mode_before_circuit;
  bool circuit_breaker_tripped = false;
  bool hysteresis_blocked = false;
  std::vector<std::string> reason_codes;
  std::string provider;
  std::string model;
  std::string cache_capability;
  std::optional<double> input_price_per_million;
  bool shadow_only = false;
  bool enforce = false;
  std::optional<std::string> content_recommendation;
  std::optional<float> content_recommendation_confidence;
  std::optional<std::string> compression_profile_id;
  std::optional<std::uint64_t> cache_effective_ttl_secs;
  std::optional<std::uint32_t> cache_prompt_streak;

  bool operator==(const AdaptiveEcoTurnSnapshot&) const = default;
};
VELMIROS_RECORD(AdaptiveEcoTurnSnapshot, effective_mode, recommended_mode, base_mode_before_circuit,
                circuit_breaker_tripped, hysteresis_blocked, reason_codes, provider, model,
                cache_capability, input_price_per_million, shadow_only, enforce,
                content_recommendation, content_recommendation_confidence, compression_profile_id,
                cache_effective_ttl_secs, cache_prompt_streak)
VELMIROS_RECORD_CODEC(AdaptiveEcoTurnSnapshot)
inline RecordRules velmiros_record_rules(const AdaptiveEcoTurnSnapshot*) {
  return {.required = {"effective_mode", "recommended_mode", "reason_codes", "provider", "model",
                       "cache_capability", "shadow_only", "enforce"}};
}

// `window` is "all" or the number of days followed by "d" ("7d").
struct AdaptiveEcoSummary {
  std::string window;
  std::uint64_t events = 0;
  std::uint64_t shadow_mismatch_turns = 0;
  std::uint64_t circuit_breaker_trips = 0;
  std::uint64_t hysteresis_blocks = 0;
};
VELMIROS_RECORD(AdaptiveEcoSummary, window, events, shadow_mismatch_turns, circuit_breaker_trips,
                hysteresis_blocks)
VELMIROS_RECORD_CODEC(AdaptiveEcoSummary)

// The percentiles and means are absent when the window holds nothing to take them from.
struct AdaptiveEcoReplayReport {
  std::string window;
  std::uint64_t adaptive_eco_events = 0;
  std::uint64_t shadow_mismatch_turns = 0;
  double shadow_mismatch_rate = 0.0;
  std::uint64_t circuit_breaker_trips = 0;
  std::uint64_t hysteresis_blocks = 0;
  std::uint64_t eco_compression_turns = 0;
  std::optional<double> compression_semantic_p50;
  std::optional<double> compression_semantic_p95;
  std::optional<double> compression_semantic_mean;
  std::uint64_t effective_mode_flip_turns = 0;
  std::uint64_t effective_mode_transition_slots = 0;
  double effective_mode_flip_rate = 0.0;
  std::uint64_t adaptive_confidence_samples = 0;
  std::optional<double> adaptive_confidence_p50;
  std::optional<double> adaptive_confidence_p95;
  std::optional<double> adaptive_confidence_mean;
  std::uint64_t adaptive_confidence_bucket_low = 0;
  std::uint64_t adaptive_confidence_bucket_mid = 0;
  std::uint64_t adaptive_confidence_bucket_high = 0;
};
VELMIROS_RECORD(AdaptiveEcoReplayReport, window, adaptive_eco_events, shadow_mismatch_turns,
                shadow_mismatch_rate, circuit_breaker_trips, hysteresis_blocks,
                eco_compression_turns, compression_semantic_p50, compression_semantic_p95,
                compression_semantic_mean, effective_mode_flip_turns,
                effective_mode_transition_slots, effective_mode_flip_rate,
                adaptive_confidence_samples, adaptive_confidence_p50, adaptive_confidence_p95,
                adaptive_confidence_mean, adaptive_confidence_bucket_low,
                adaptive_confidence_bucket_mid, adaptive_confidence_bucket_high)
VELMIROS_RECORD_CODEC(AdaptiveEcoReplayReport)

// Every member in declaration order; an absent value and a number that is not finite are null.
nlohmann::ordered_json write_adaptive_eco_summary(const AdaptiveEcoSummary& summary);
nlohmann::ordered_json write_adaptive_eco_replay_report(const AdaptiveEcoReplayReport& report);

}  // namespace velmiros::types
