// The six tools offered to an agent that takes part in missions, as the model sees them; their
// handlers belong to mission execution.
#pragma once

#include <vector>

#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

// mission_dispatch, mission_handoff_record, mission_assertion_check, git_snapshot,
// git_rollback and ask_user, in this order; built afresh on every call.
std::vector<types::ToolDefinition> mission_tool_definitions();

}  // namespace velmiros::runtime
