// The graph-memory block's records.
#include "velmiros/runtime/memory_prompt/memory_prompt_context.hpp"

namespace velmiros::runtime {

// Tells whether the context holds no record at all: it is empty only when every one of its eight
// record fields is.
bool MemoryPromptContext::empty() const {
  return recent_attempts.empty() && known_facts.empty() && known_conflicts.empty() &&
         suggested_procedure.empty() && failure_recall.empty() && trajectory_recap.empty() &&
         suggested_next.empty() && pattern_candidates.empty();
}

}  // namespace velmiros::runtime
