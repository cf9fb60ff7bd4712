// The fence every tool child runs in: the home's protected entries (the files holding
// credentials, the databases, the data folder and the folders of single agents) closed at
// the kernel level, the agent's own workspace kept. A path guard judges only the names a
// command writes; the fence holds whatever the child computes.
#pragma once

#include <filesystem>
#include <optional>

#include "velmiros/base/process/child_fence.hpp"

namespace velmiros::runtime::tools {

struct ToolContext;

// The fence for a child of `home` run for the agent whose workspace is `workspace`; none
// without a home that exists.
std::optional<base::ChildFence> home_child_fence(
    const std::optional<std::filesystem::path>& home,
    const std::optional<std::filesystem::path>& workspace);

// The fence of a tool call's children.
std::optional<base::ChildFence> tool_child_fence(const ToolContext& context);

}  // namespace velmiros::runtime::tools
