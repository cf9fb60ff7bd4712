// The tool-surface floors: named groups of built-in tools for one kind of work, which every
// request to the native inference server carries as its tool patch profiles.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmiros::runtime {

// Thirteen floors, built once and read-only afterwards; each list keeps its order.
const std::map<std::string, std::vector<std::string>>& tool_floor_table();

}  // namespace velmiros::runtime
