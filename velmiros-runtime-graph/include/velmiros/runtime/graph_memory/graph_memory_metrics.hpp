// The status report's figures of graph memory: the prompt-injection counters with the two
// quality gates over them (provenance coverage and the share of conflicts among the injected
// facts).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

// 27 members: the injection, suppression, A/B and kernel-notify counters, the two ratios, their
// thresholds (`VESK_MEMORY_PROVENANCE_COVERAGE_FLOOR`, `VESK_MEMORY_PROVENANCE_MIN_LINES`,
// `VESK_MEMORY_CONFLICT_RATIO_MAX`, `VESK_MEMORY_CONFLICT_RATIO_MIN_SEMANTIC`, read on every
// call) and the two gate results. A ratio or threshold that is not finite is written as null.
nlohmann::json graph_memory_context_metrics_json(const EnvLookup& env = process_env());

// A 64-bit float as the thresholds are read: an optional sign, decimal digits with an optional
// point and exponent, or "inf", "infinity", "nan" in any case; nothing is trimmed.
std::optional<double> parse_threshold_float(std::string_view text);

}  // namespace velmiros::runtime
