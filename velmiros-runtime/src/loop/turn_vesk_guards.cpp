// The agent loop's use of the agent-language tool guards: a run call refused before it runs, each
// tool batch's verdicts noted in the turn, and a final answer given while a failure is pending
// turned into a repair prompt, twice, and then into the safe reply (a silent one always into
// the repair prompt).
#include <map>

#include "agent_turn_state.hpp"
#include "velmiros/runtime/hardening/claimed_actions.hpp"

namespace velmiros::runtime {

std::optional<std::string> AgentTurn::State::vesk_run_refusal(const ToolCall& call) const {
  const std::optional<StrictValidation> record =
      vesk_strict.empty() ? std::nullopt : std::optional<StrictValidation>(vesk_strict);
  return mcp_run_requires_validate(call.name, call.input, record,
                                   user_requested_non_strict(effective_user_message));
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
  if (failure_cleared_by(batch, vesk_failure, user_requested_non_strict(effective_user_message))) {
    vesk_failure.reset();
  }
  note_strict_validations(vesk_strict, batch);
  if (auto provenance = latest_vesk_provenance(batch)) vesk_provenance = std::move(provenance);
  if (auto failure = find_vesk_tool_failure(batch)) vesk_failure = std::move(failure);
}

void AgentTurn::State::vesk_silent_repair() {
  // A silent answer cannot settle the failure; it is sent back as often as it comes.
  ++vesk_failure->repair_nudges;
  turn_steps::loop_log().warn(
      by_mode("Model attempted silent final response after failed VESK authoring step; forcing "
              "repair loop",
              "Model attempted silent final response after failed VESK authoring step "
              "(streaming); forcing repair loop"),
      {{"agent", manifest().name}, {"attempts", vesk_failure->repair_nudges}});
  working.push_back(turn_steps::text_message(types::Role::user, language_tool_hint(*vesk_failure)));
}

bool AgentTurn::State::vesk_finish_repair(std::string& final_text) {
  const std::uint32_t attempts = ++vesk_failure->repair_nudges;
  if (attempts <= 2) {
    turn_steps::loop_log().warn(
        "Model attempted to finish after failed VESK validate; forcing "
        "repair loop",
        {{"agent", manifest().name}, {"attempts", attempts}});
    working.push_back(turn_steps::text_message(types::Role::assistant, final_text));
    working.push_back(
        turn_steps::text_message(types::Role::user, language_tool_hint(*vesk_failure)));
    return true;
  }
  turn_steps::loop_log().warn(
      "VESK validate failure remained unresolved; returning safe failure summary",
      {{"agent", manifest().name}, {"attempts", attempts}});
  // The model's claim never reaches the user: the safe reply goes through the rest of the
  // answer's checks and is kept as the turn's answer.
  final_text = vesk_failure_summary(*vesk_failure, vesk_provenance);
  vesk_failure.reset();
  result.outcome = AgentLoopOutcome::VeskAuthoringUnresolved;
  return false;
}

}  // namespace velmiros::runtime
