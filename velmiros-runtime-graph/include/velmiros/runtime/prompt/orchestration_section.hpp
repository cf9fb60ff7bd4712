// The system-prompt section that tells an agent it runs inside an orchestration: the trace, the
// orchestrator, its role, how deep in the call chain it is, who called it, the time left and
// the shared variables.
#pragma once

#include <cstdint>
#include <string>

#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::runtime {

std::string orchestration_context_section(const types::OrchestrationContext& context,
                                          std::uint32_t max_agent_call_depth);

}  // namespace velmiros::runtime
