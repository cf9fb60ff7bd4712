// The fence every tool child runs in: the fence of the daemon's children over the home the
// call's agent runs in, with the agent's workspace kept.
#pragma once

#include <optional>

#include "velmiros/base/process/child_fence.hpp"
#include "velmiros/runtime/child_process/home_fence.hpp"

namespace velmiros::runtime::tools {

struct ToolContext;

// The fence of a tool call's children.
std::optional<base::ChildFence> tool_child_fence(const ToolContext& context);

}  // namespace velmiros::runtime::tools
