// The system-prompt section of an agent that runs inside an orchestration.
#include "velmiros/runtime/prompt/orchestration_section.hpp"

#include <fmt/format.h>

#include "velmiros/base/uuid.hpp"
#include "velmiros/types/orchestration/orchestration_role.hpp"

namespace velmiros::runtime {

// Builds the bullet list that tells an agent its place in an orchestration. Trace, orchestrator,
// role and depth are written for every context, while the parent, the remaining budget and the
// shared variables get a line only when they apply. Shared variables are given as a count, so
// neither their names nor their values reach the prompt.
std::string orchestration_context_section(const types::OrchestrationContext& context,
                                          std::uint32_t max_agent_call_depth) {
  std::string text = fmt::format(
      "You are operating as part of a larger orchestration (trace_id={}).\n", context.trace_id);
  text += "- Orchestrator: " + base::to_string(context.orchestrator_id) + "\n";
  text += "- Your role: " + types::pattern_role_description(context.pattern) + "\n";
  text += fmt::format("- Call depth: {}/{}\n", context.depth, max_agent_call_depth);
  // The chain ends with this agent; the one before it sent the message.
  if (context.depth != 0 && context.call_chain.size() >= 2) {
    // The size check above keeps the subtraction from wrapping on a short chain. With a chain of
    // three the index is 3 - 2 = 1, the middle entry.
    text +=
        "- Parent agent: " + base::to_string(context.call_chain[context.call_chain.size() - 2]) +
        "\n";
  }
  if (context.remaining_budget_ms) {
    text += fmt::format("- Orchestration wall-clock budget remaining (approx.): {} ms\n",
                        *context.remaining_budget_ms);
  }
  if (!context.shared_vars.empty()) {
    text +=
        fmt::format("- Shared variables: {} entries (merge via orchestration tools as needed)\n",
                    context.shared_vars.size());
  }
  return text;
}

}  // namespace velmiros::runtime
