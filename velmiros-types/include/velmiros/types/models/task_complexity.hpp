// The class of a task as model routing sees it; the routing table of a manifest names one
// model per class (`simple_model`, `medium_model`, `complex_model`).
#pragma once

#include <cstdint>
#include <string_view>

namespace velmiros::types {

enum class TaskComplexity : std::uint8_t { Simple, Medium, Complex };

// "simple", "medium" or "complex": the `task_complexity` of a routing outcome.
std::string_view task_complexity_text(TaskComplexity complexity);

}  // namespace velmiros::types
