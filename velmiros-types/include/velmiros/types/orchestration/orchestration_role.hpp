// The sentence that tells an agent its part in an orchestration pattern.
#pragma once

#include <string>

#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::types {

// One sentence per pattern, as the system prompt of an agent inside an orchestration states it;
// ids in their hyphenated text.
std::string pattern_role_description(const OrchestrationPattern& pattern);

}  // namespace velmiros::types
