#include "velmiros/runtime/agent_loop.hpp"

#include <array>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/agent_loop_counters.hpp"
#include "velmiros/runtime/agent_turn.hpp"

namespace velmiros::runtime {

std::string_view agent_loop_outcome_name(AgentLoopOutcome outcome) {
  static constexpr std::array kNames = {
      std::string_view("Completed"),        std::string_view("Silent"),
      std::string_view("FailedSafely"),     std::string_view("BlockedByLoopGuard"),
      std::string_view("ProviderFailure"),  std::string_view("MaxContinuations"),
      std::string_view("MaxIterations"),    std::string_view("VeskAuthoringUnresolved"),
      std::string_view("PlannerCompleted"),
  };
  return kNames.at(static_cast<std::size_t>(outcome));
}

std::string AgentLoopError::text() const {
  switch (kind) {
    case Kind::LlmDriver:
      return "LLM driver error: " + message;
    case Kind::Internal:
      return "Internal error: " + message;
    case Kind::Memory:
      return "Memory error: " + message;
    case Kind::Stopped:
      return "Turn stopped: " + message;
  }
  return message;
}

ToolDispatch no_tools_dispatch() {
  return ToolDispatch{
      .execute =
          [](const ToolCall& call, const ToolCallContext&) {
            return ToolExecution{"Unknown tool: " + call.name, true};
          },
      .time_limit = [](std::string_view) { return kDefaultToolTimeLimit; },
  };
}

std::optional<std::string> NullGraphMemoryWriter::record_episode(const EpisodeRecord&) {
  return base::to_string(base::new_uuid_v4());
}

std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>>
NullGraphMemoryWriter::extract_turn_facts(const EpisodeRecord&) {
  return {};
}

TurnHardening with_default_hardening(TurnHardening hardening) {
  if (!hardening.recover_text_tool_calls) {
    hardening.recover_text_tool_calls = [](std::string_view,
                                           const std::vector<types::ToolDefinition>&) {
      return std::vector<ToolCall>{};
    };
  }
  if (!hardening.free_tier_fallback) {
    hardening.free_tier_fallback = [](const CompletionRequest&)
        -> std::expected<std::pair<CompletionResponse, std::string>, std::string> {
      return std::unexpected(std::string("no free-tier fallback is configured"));
    };
  }
  if (!hardening.tool_error_hint) {
    hardening.tool_error_hint = [](const std::vector<types::ContentBlock>&, std::size_t) {
      return std::optional<std::string>{};
    };
  }
  if (!hardening.claimed_action) {
    hardening.claimed_action = [](const ClaimedActionCheck&) {
      return std::optional<ClaimedActionCorrection>{};
    };
  }
  if (!hardening.suppress_tools) {
    hardening.suppress_tools = [](const ToolGateInput&) { return false; };
  }
  if (!hardening.check_required_params) {
    hardening.check_required_params = [](const ToolCall&, const types::ToolDefinition&) {
      return std::optional<std::string>{};
    };
  }
  if (!hardening.result_note) {
    hardening.result_note = [](LoopGuard&, const ToolCall&, std::string_view) {
      return std::optional<std::string>{};
    };
  }
  return hardening;
}

AgentLoopCounters& agent_loop_counters() {
  static AgentLoopCounters counters;
  return counters;
}

AgentLoopOutput drive_agent_turn(AgentLoopInputs& inputs, const ModelAttempt& attempt) {
  AgentTurn turn(inputs);
  turn.begin();
  for (;;) {
    auto next = turn.next_request();
    if (auto* end = std::get_if<AgentLoopOutput>(&next)) return std::move(*end);
    auto answer = turn.call_model(std::get<CompletionRequest>(next), attempt);
    if (!answer) return std::move(answer.error());
    if (auto end = turn.take_answer(std::move(*answer))) return std::move(*end);
  }
}

AgentLoopOutput run_agent_loop(AgentLoopInputs& inputs) {
  return drive_agent_turn(inputs, complete_attempt());
}

}  // namespace velmiros::runtime
