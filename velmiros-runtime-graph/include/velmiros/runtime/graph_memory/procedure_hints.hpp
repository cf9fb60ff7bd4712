// The procedural sections of the memory block: tool patterns not yet promoted
// (SuggestedPatternCandidates), promoted procedures ranked against the turn
// (SuggestedProcedure), and the one suggested next step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/memory_block.hpp"
#include "vesk/memory/procedure_artifact.hpp"

namespace velmiros::runtime {

struct PatternCandidateLine {
  std::string line;
  float score = 0.0f;
  base::Uuid node_id;
};
std::optional<PatternCandidateLine> pattern_candidate_line(const vesk::memory::VeskMemoryNode& node,
                                                           std::int64_t now,
                                                           const GraphMemoryControls& policy);

struct ProcedureHint {
  std::string line;
  std::optional<std::string> procedure_id;
  base::Uuid node_id;
  float score = 0.0f;
};
std::optional<ProcedureHint> procedure_hint_from_node(const vesk::memory::VeskMemoryNode& node,
                                                      std::int64_t now,
                                                      const std::optional<std::string>& message,
                                                      const GraphMemoryControls& policy);

// How well an artifact fits a task and the tools at hand, 0 to 1.
float score_procedure_match(const vesk::memory::ProcedureArtifact& artifact, std::string_view task,
                            const std::vector<std::string>& tools);

// The procedures as recall reads them: shared with the store's parsed nodes.
using SharedNodes = std::vector<std::shared_ptr<const vesk::memory::VeskMemoryNode>>;
void pattern_candidates_step(const GraphMemoryControls& policy, std::int64_t now,
                             const SharedNodes& procedural, MemoryPromptContext& out);
void suggested_procedure_step(const GraphMemoryControls& policy, std::int64_t now,
                              const SharedNodes& procedural,
                              const std::optional<std::string>& message, MemoryPromptContext& out);
void suggested_next_step(MemoryPromptContext& out);

}  // namespace velmiros::runtime
