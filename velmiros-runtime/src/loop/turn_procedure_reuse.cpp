// The report of a turn's reused procedures to procedure learning.
#include "agent_turn_state.hpp"

#include "velmiros/runtime/procedure_learning/procedure_feedback.hpp"

namespace velmiros::runtime {

namespace {

// Turns a turn's outcome into a deferred callback that records how the selected procedures fared
// and, after an unsuccessful ending, also submits a patch.
vesk::memory::TrajectoryOutcome reuse_outcome(AgentLoopOutcome outcome) {
  using O = vesk::memory::TrajectoryOutcome;
  switch (outcome) {
    case AgentLoopOutcome::Completed:
    case AgentLoopOutcome::Silent:
    case AgentLoopOutcome::PlannerCompleted:
      return O::Success;
    case AgentLoopOutcome::MaxContinuations:
    case AgentLoopOutcome::MaxIterations:
      return O::PartialSuccess;
    case AgentLoopOutcome::BlockedByLoopGuard:
    case AgentLoopOutcome::VeskAuthoringUnresolved:
      return O::Failure;
    case AgentLoopOutcome::FailedSafely:
    case AgentLoopOutcome::ProviderFailure:
      return O::Aborted;
  }
  // A value that no case lists counts as a failure.
  return O::Failure;
}

// Broader than O::Failure: MaxIterations is recorded as PartialSuccess yet returns true here, so
// it also leads to a patch.
bool is_failure_state(AgentLoopOutcome outcome) {
  return outcome != AgentLoopOutcome::Completed && outcome != AgentLoopOutcome::Silent &&
         outcome != AgentLoopOutcome::PlannerCompleted;
}

}  // namespace

std::function<void()> AgentTurn::State::procedure_reuse_report(AgentLoopOutcome outcome) const {
  const auto& ids = memory_context.selected_procedure_ids;
  // The empty function means nothing to report; calling it would throw, so test it first.
  if (ids.empty() || !inputs.home_dir) return {};
  auto name = std::string(agent_loop_outcome_name(outcome));
  std::optional<std::string> failure_id;
  // Two turns of one session that end the same way get the same id.
  if (is_failure_state(outcome)) failure_id = "turn:" + base::to_string(session().id) + ":" + name;
  // Everything is captured by value, the id list included, so the callback can run after this
  // State is gone.
  return [home = *inputs.home_dir, agent = agent_id, ids, reused = reuse_outcome(outcome),
          failure_id = std::move(failure_id), name = std::move(name)] {
    record_procedure_reuse_outcome(home, agent, ids, reused, failure_id);
    if (failure_id) {
      submit_patch_after_failed_reuse(home, agent, ids, *failure_id,
                                      "Agent loop ended with " + name);
    }
  };
}

}  // namespace velmiros::runtime
