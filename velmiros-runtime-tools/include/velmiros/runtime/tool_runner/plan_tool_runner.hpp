// The tool runner a planned turn lends to its plan executor: one plan step through the
// dispatcher, under the tool's time limit, without a trajectory step and without "Allow once"
// prompts, answered as {"output": text} or a classified failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"

namespace velmiros::runtime {

struct PlanToolError {
  enum class Kind : std::uint8_t { ToolNotFound, PolicyBlocked, Transient, Deterministic, Timeout };
  Kind kind = Kind::Deterministic;
  std::string text;  // Deterministic: the dispatcher's content; PolicyBlocked: the reason
};

struct PlanToolRunner {
  ToolRunContext context;
  // The limit of a step's tool; default: tool_timeout_secs.
  std::function<std::chrono::milliseconds(std::string_view tool_name)> time_limit;
};

// One call through the dispatcher on a thread of its own, waited for up to `limit`; a call past
// it is asked to stop (through the context's stop token) and abandoned, and none is returned.
std::optional<ToolCallResult> run_tool_call_within(ToolRunContext context, std::string_view id,
                                                   std::string_view tool_name,
                                                   const nlohmann::json& input,
                                                   std::chrono::milliseconds limit);

// One step: the step id becomes the call's tool-use id. Blocks until the call ends or its
// limit passes; a call past its limit is asked to stop and abandoned.
std::expected<nlohmann::json, PlanToolError> run_plan_tool_call(const PlanToolRunner& runner,
                                                                std::string_view step_id,
                                                                std::string_view tool_name,
                                                                const nlohmann::json& input);

}  // namespace velmiros::runtime
