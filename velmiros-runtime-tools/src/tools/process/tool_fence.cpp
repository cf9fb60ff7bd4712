// The fence of tool children: the home's fence, with the calling agent's workspace kept.
#include "velmiros/runtime/tools/process/tool_fence.hpp"

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

std::optional<base::ChildFence> tool_child_fence(const ToolContext& context) {
  return home_child_fence(context.home_dir, context.workspace_root);
}

}  // namespace velmiros::runtime::tools
