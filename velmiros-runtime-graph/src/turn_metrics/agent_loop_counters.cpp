// The process-wide counters the agent turns raise.
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"

namespace velmiros::runtime {

AgentLoopCounters& agent_loop_counters() {
  static AgentLoopCounters counters;
  return counters;
}

}  // namespace velmiros::runtime
