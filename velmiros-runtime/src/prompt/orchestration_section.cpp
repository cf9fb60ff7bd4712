// The system-prompt section of an agent that runs inside an orchestration.
#include "velmiros/runtime/prompt/orchestration_section.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"

namespace velmiros::runtime {
namespace {

// Builds the prompt text that tells an agent its place in an orchestration. The section function
// writes the lines in a fixed order, first the ones it always has and then those that depend on
// the context, and gets the role line by visiting the pattern variant with this functor. Each
// overload phrases one pattern, so an alternative added to the variant without an overload here
// stops the build at the visit.
struct RoleText {
  std::string operator()(const types::OrchestrationPattern::AdHoc&) const { return "ad-hoc task"; }
  std::string operator()(const types::OrchestrationPattern::Workflow& w) const {
    return fmt::format("workflow step {} ({})", w.step_index, w.step_name);
  }
  std::string operator()(const types::OrchestrationPattern::MapReduce& m) const {
    // Whatever is not Map reads as "reduce", so a further phase would need its own case here.
    const char* phase = m.phase == types::MapReducePhase::Map ? "map" : "reduce";
    // Tests presence, not value: item 0 still prints as "(item 0)".
    return m.item_index
               ? fmt::format("{} worker of job {} (item {})", phase, m.job_id, *m.item_index)
               : fmt::format("{} worker of job {}", phase, m.job_id);
  }
  std::string operator()(const types::OrchestrationPattern::Supervisor& s) const {
    return fmt::format("worker under supervisor {} ({})", base::to_string(s.supervisor_id),
                       s.task_type);
  }
  std::string operator()(const types::OrchestrationPattern::Delegation& d) const {
    return fmt::format("delegate of {} for {}", base::to_string(d.delegator_id),
                       d.capability_required);
  }
  std::string operator()(const types::OrchestrationPattern::Coordination& c) const {
    return fmt::format("participant coordinated by {} (task {})", base::to_string(c.coordinator_id),
                       c.task_id);
  }
};

}  // namespace

std::string orchestration_context_section(const types::OrchestrationContext& context,
                                          std::uint32_t max_agent_call_depth) {
  std::string text = fmt::format(
      "You are operating as part of a larger orchestration (trace_id={}).\n", context.trace_id);
  text += "- Orchestrator: " + base::to_string(context.orchestrator_id) + "\n";
  text += "- Your role: " + std::visit(RoleText{}, context.pattern.value) + "\n";
  text += fmt::format("- Call depth: {}/{}\n", context.depth, max_agent_call_depth);
  // The chain ends with this agent; the one before it sent the message.
  if (context.depth != 0 && context.call_chain.size() >= 2) {
    // For a chain of A, B, C the size is 3 and index 1 gives B. The size test above keeps the
    // subtraction from wrapping on a shorter chain.
    text +=
        "- Parent agent: " + base::to_string(context.call_chain[context.call_chain.size() - 2]) +
        "\n";
  }
  // A budget that is set but 0 is still printed, as "0 ms".
  if (context.remaining_budget_ms) {
    text += fmt::format("- Orchestration wall-clock budget remaining (approx.): {} ms\n",
                        *context.remaining_budget_ms);
  }
  // Only the number of entries enters the prompt, not their names or values.
  if (!context.shared_vars.empty()) {
    text +=
        fmt::format("- Shared variables: {} entries (merge via orchestration tools as needed)\n",
                    context.shared_vars.size());
  }
  return text;
}

}  // namespace velmiros::runtime
