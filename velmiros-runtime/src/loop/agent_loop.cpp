// The non-streaming agent turn, run_agent_loop, over the steps of agent_turn.hpp.
#include "velmiros/runtime/loop/agent_loop.hpp"

#include <array>
#include <span>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/hardening/claimed_actions.hpp"
#include "velmiros/runtime/hardening/host_tool_gate.hpp"
#include "velmiros/runtime/hardening/text_tool_calls.hpp"
#include "velmiros/runtime/hardening/tool_call_checks.hpp"
#include "velmiros/runtime/hardening/tool_error_hints.hpp"
#include "velmiros/runtime/loop/agent_turn.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"
#include "velmiros/text/ascii.hpp"
#include "vesk/memory/memory_node.hpp"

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

namespace {

// Where the small-talk test's reading of a transcript starts: it walks back from the end and
// stops at the second user entry (or reads them all when there are fewer).
std::size_t small_talk_reach(const RoleTextTranscript& transcript) {
  int users = 0;
  for (std::size_t i = transcript.size(); i > 0; --i) {
    if (text::iequals_ascii(transcript[i - 1].first, "user") && ++users == 2) return i - 1;
  }
  return 0;
}

// The host strip of the conversation tool gate over the small-talk test of a conversation. The
// test reads no system entry and nothing before the second user entry from the end, so it is
// given only that tail: neither the system prompt nor the older messages are copied for it.
bool host_strips_tools(const ToolGateInput& input, const EnvLookup& env) {
  const auto small_talk = [&env](const RoleTextTranscript& transcript, std::optional<bool> flag,
                                 std::optional<std::int64_t> last_tool_activity_unix_ms,
                                 bool used_tools) {
    // The entries' texts are read in place, through views kept on the stack for a tail as short
    // as it mostly is.
    const std::size_t reach = small_talk_reach(transcript);
    const std::size_t count = transcript.size() - reach;
    std::array<ChatItem, 4> few;
    std::vector<ChatItem> many;
    if (count > few.size()) many.resize(count);
    const std::span<ChatItem> items =
        count > few.size() ? std::span<ChatItem>(many) : std::span<ChatItem>(few.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
      items[i] = ChatItem{transcript[reach + i].first, transcript[reach + i].second};
    }
    const auto mode = !flag   ? ConversationMode::Auto
                      : *flag ? ConversationMode::Always
                              : ConversationMode::Never;
    return is_conversational_message(items, mode, last_tool_activity_unix_ms, used_tools,
                                     base::now_unix_millis(), env);
  };
  return should_suppress_tools_for_turn(
      input.manifest, input.messages, {}, input.last_tool_activity_unix_ms,
      last_turn_used_tools(input.messages), small_talk, env, TranscriptReach::LastTwoUserEntries);
}

}  // namespace

TurnHardening with_default_hardening(TurnHardening hardening, const EnvLookup& env) {
  if (!hardening.recover_text_tool_calls) {
    hardening.recover_text_tool_calls = [](std::string_view text,
                                           const std::vector<types::ToolDefinition>& offered) {
      return runtime::recover_text_tool_calls(text, offered);
    };
  }
  // The free-tier fallback needs the turn's model attempt; the turn fills it when it calls.
  if (!hardening.tool_error_hint) {
    // One state per turn: the closure is made once for the turn's hardening value.
    hardening.tool_error_hint = [state = std::make_shared<RepeatedToolErrorState>()](
                                    const std::vector<types::ContentBlock>& results,
                                    std::size_t denied) {
      return tool_error_recovery_hints(*state, results, denied);
    };
  }
  if (!hardening.claimed_action) {
    hardening.claimed_action =
        [](const ClaimedActionCheck& check) -> std::optional<ClaimedActionCorrection> {
      auto found = check_claimed_actions(check.user_text, check.final_text, check.executed_tools,
                                         check.tools_used_this_turn, check.iteration);
      if (!found) return std::nullopt;
      return ClaimedActionCorrection{std::move(found->warning), std::move(found->instruction),
                                     found->clears_tools_run, std::move(found->streaming_warning)};
    };
  }
  if (!hardening.suppress_tools) {
    hardening.suppress_tools = [env](const ToolGateInput& input) {
      return host_strips_tools(input, env);
    };
  }
  if (!hardening.check_required_params) {
    hardening.check_required_params = [](const ToolCall& call,
                                         const types::ToolDefinition& definition) {
      return missing_required_params_message(call.name, call.input, definition);
    };
  }
  if (!hardening.result_note) {
    hardening.result_note = [](LoopGuard& guard, const ToolCall& call, std::string_view result) {
      return record_tool_outcome(guard, call.name, call.input, result);
    };
  }
  return hardening;
}

AgentLoopOutput drive_agent_turn(AgentLoopInputs& inputs, const ModelAttempt& attempt) {
  // The turn's own limit bounds the agent calls its tools make, however deep it is nested.
  CallDepthLimitScope depth_limit(inputs.limits.max_agent_call_depth);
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
