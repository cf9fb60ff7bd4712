// The kernel's side of a Python agent's turn: the script path out of the agent's module, the
// time limit out of its quota, the context the script is given, the agent's turn phase, and the
// outcome as a turn result or a kernel error ("Python execution failed: ...").
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/kernel/turn_phases/turn_phase_callback.hpp"
#include "velmiros/runtime/loop/agent_loop.hpp"

namespace velmiros::kernel {

struct AgentEntry;

// The prefix of a module that names a Python script.
inline constexpr std::string_view kPythonModulePrefix = "python:";

// What the turn needs of the kernel.
struct PythonTurnHost {
  std::filesystem::path home_dir;
  std::shared_ptr<TurnPhaseKernel> phases;  // none: no phase is recorded
};

// The time limit of a turn: the quota's CPU time in whole seconds, at least 30.
std::uint64_t python_turn_timeout_secs(std::uint64_t max_cpu_time_ms);

// Runs the agent's script once for the message. The reply has zero usage.
KernelOpResult<runtime::AgentLoopResult> run_python_agent(const PythonTurnHost& host,
                                                          const AgentEntry& entry,
                                                          std::string_view message,
                                                          const base::Uuid& agent_id);

}  // namespace velmiros::kernel
