// The trace event that a turn's episode carries (how the user message was compressed, and the
// agent's adaptive-eco state), and the optional compression of a turn's final reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"
#include "vesk/compression/compression_metrics.hpp"

namespace velmiros::runtime {

nlohmann::json build_turn_trace_event(
    std::string_view agent_id, const std::optional<types::OrchestrationContext>& context,
    const std::optional<vesk::compression::CompressionMetrics>& compression,
    const std::optional<nlohmann::json>& adaptive_eco);

// The reply compressed when VESK_OUTPUT_COMPRESSION is on, in the mode that
// VESK_OUTPUT_COMPRESSION_MODE names (Balanced when unset); else unchanged.
std::string apply_output_compression(std::string reply, const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
