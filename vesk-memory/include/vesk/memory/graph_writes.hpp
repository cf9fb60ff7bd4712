// Graph writes that a plan or an agent-language program asks for, turned into memory nodes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/memory_node.hpp"

namespace vesk::memory {

// One write to the memory graph.
struct GraphWrite {
  std::string node_type;  // the kind asked for
  std::string label;      // the name or fact when the payload lacks one
  Value payload;          // the kind's data; null when absent
  std::optional<float> fitness_delta;
  bool operator==(const GraphWrite&) const = default;
};
VELMIROS_RECORD(GraphWrite, node_type, label, payload, fitness_delta)
inline RecordRules velmiros_record_rules(const GraphWrite*) {
  return {.required = {"node_type", "label"}};
}

struct GraphWriteError {
  enum class Kind { InvalidNodeType, EpisodicOrPatchNotAllowed, NodeNotBuilt };
  Kind kind = Kind::InvalidNodeType;
  std::string node_type;  // the lower-cased kind text of an invalid write; the reason of a node
                          // that could not be built
  std::string message() const;
};

// One node per write, in order, each owned by `agent_id`; the first refused write refuses the
// whole list. Semantic facts, persona traits and procedures only.
std::expected<std::vector<VeskMemoryNode>, GraphWriteError> graph_writes_to_memory_nodes(
    const std::vector<GraphWrite>& writes, std::string_view agent_id);

}  // namespace vesk::memory
