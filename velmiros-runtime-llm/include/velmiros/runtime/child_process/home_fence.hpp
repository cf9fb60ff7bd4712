// The fence a child of the daemon runs in: the home's protected entries (the files holding
// credentials, the databases, the data folder and the folders of single agents) closed at the
// kernel level, the agent's own workspace kept. A path guard judges only the names a command
// writes; the fence holds whatever the child computes.
#pragma once

#include <filesystem>
#include <optional>

#include "velmiros/base/process/child_fence.hpp"

namespace velmiros::runtime::tools {

// The fence for a child of `home` run for the agent whose workspace is `workspace`; none
// without a home that exists.
std::optional<base::ChildFence> home_child_fence(
    const std::optional<std::filesystem::path>& home,
    const std::optional<std::filesystem::path>& workspace);

}  // namespace velmiros::runtime::tools
