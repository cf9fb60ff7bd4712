// The agent loop's use of the agent-language tool guards: a run call refused before it runs, each
// tool batch's verdicts noted in the turn, and a final answer given while a failure is pending
// turned into a repair prompt, twice, and then into the safe reply.
#include <map>

#include "agent_turn_state.hpp"

namespace velmiros::runtime {

std::optional<std::string> AgentTurn::State::vesk_run_refusal(const ToolCall& call) const {
  const std::optional<StrictValidation> record =
      vesk_strict.empty() ? std::nullopt : std::optional<StrictValidation>(vesk_strict);
  return mcp_run_requires_validate(call.name, call.input, record,
                                   user_asked_non_strict(effective_user_message));
}

void AgentTurn::State::note_vesk_batch(const std::vector<ToolCall>& calls,
                                       const std::vector<types::ContentBlock>& results) {
  VeskToolBatch batch;
  for (const auto& call : calls) batch.inputs.emplace(call.id, call.input);
  for (const auto& block : results) {
    if (const auto* result = std::get_if<types::ContentBlock::ToolResult>(&block.value)) {
      batch.results.push_back(*result);
    }
  }
  if (failure_cleared_by(batch, vesk_failure, user_asked_non_strict(effective_user_message))) {
    vesk_failure.reset();
  }
  note_strict_validations(vesk_strict, batch);
  if (auto provenance = latest_vesk_provenance(batch)) vesk_provenance = std::move(provenance);
  if (auto failure = find_vesk_tool_failure(batch)) vesk_failure = std::move(failure);
}

std::optional<AgentLoopOutput> AgentTurn::State::vesk_repair_or_end(const std::string& answer,
                                                                    bool silent) {
  ++vesk_failure->repair_nudges;
  if (silent || vesk_failure->repair_nudges <= 2) {
    turn_steps::loop_log().warn(
        "VESK tool failure pending at the end of the turn — sending repair prompt",
        {{"agent", manifest().name},
         {"tool", vesk_failure->tool},
         {"attempt", vesk_failure->repair_nudges}});
    if (!text::trim_white_space(answer).empty()) {
      working.push_back(turn_steps::text_message(types::Role::assistant, answer));
    }
    working.push_back(
        turn_steps::text_message(types::Role::user, language_tool_hint(*vesk_failure)));
    return std::nullopt;
  }
  auto reply = vesk_failure_summary(*vesk_failure, vesk_provenance);
  vesk_failure.reset();
  session().messages.push_back(turn_steps::text_message(types::Role::assistant, reply));
  save_or_warn("Failed to save session after an unresolved VESK failure: {}");
  return finish_step(std::move(reply), AgentLoopOutcome::VeskAuthoringUnresolved, iteration + 1);
}

}  // namespace velmiros::runtime
