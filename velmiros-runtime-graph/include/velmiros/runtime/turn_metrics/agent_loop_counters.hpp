// The process-wide counters the agent turns raise, read by the metrics exposition and the
// graph-memory report. They only grow.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmiros::runtime {

struct AgentLoopCounters {
  // Graph-memory reads and writes refused by the turn's memory gates.
  std::atomic<std::uint64_t> temp_mode_suppressed_reads_total{0};
  std::atomic<std::uint64_t> temp_mode_suppressed_writes_total{0};
  std::atomic<std::uint64_t> rollout_suppressed_reads_total{0};
  std::atomic<std::uint64_t> rollout_suppressed_writes_total{0};
  std::atomic<std::uint64_t> ab_control_turns_total{0};
  // Graph-memory writes told to the kernel (the dashboard timeline and the event stream), and
  // those whose telling failed; the write itself stands either way.
  std::atomic<std::uint64_t> graph_memory_kernel_notify_ok_total{0};
  std::atomic<std::uint64_t> graph_memory_kernel_notify_err_total{0};
  // marlquin_host_planner_skips_conversation_total
  std::atomic<std::uint64_t> host_planner_skips_conversation_total{0};
  // marlquin_sticky_workflow_*
  std::atomic<std::uint64_t> sticky_workflow_enabled_slash_total{0};
  std::atomic<std::uint64_t> sticky_workflow_cleared_explicit_total{0};
  std::atomic<std::uint64_t> sticky_workflow_cleared_plain_chat_total{0};
  std::atomic<std::uint64_t> sticky_workflow_active_turns_total{0};
};

AgentLoopCounters& agent_loop_counters();

}  // namespace velmiros::runtime
