// Checks around one tool call: before it runs, that it carries the arguments its schema
// requires; after it ran, whether the same call keeps giving the same result (counted in the
// turn's loop guard, which refuses the call from a threshold on).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/hardening/loop_guard.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

// The refusal for a call whose input lacks a field named in the schema's `required` list (a
// null value counts as missing); none when nothing is missing or the schema names nothing.
std::optional<std::string> missing_required_params_message(std::string_view tool_name,
                                                           const nlohmann::json& input,
                                                           const types::ToolDefinition& definition);

// The trace id of the turn's orchestration context; none without a context or with an empty id.
std::optional<std::string> orchestration_trace_id(
    const std::optional<types::OrchestrationContext>& context);

// Counts the outcome (the call and the first 1000 bytes of its result) in the guard. Returns a
// note for the model from the warning threshold on; from the block threshold on the call's
// signature also enters the guard's blocked set. Tools of the VESK MCP server poll by nature and
// get thresholds raised by the guard's poll multiplier, except a run that failed on adapter
// registration.
std::optional<std::string> record_tool_outcome(LoopGuard& guard, std::string_view tool_name,
                                               const nlohmann::json& input,
                                               std::string_view result);

}  // namespace velmiros::runtime
