// The defaults of the graph-memory writer interface, for a graph that keeps nothing. The
// interface's table is made here, in the library that declares it, so that every library that
// holds a writer by the interface links without the graph memory's own.
#include "velmiros/runtime/agent_loop_seams.hpp"

#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {

MemoryPromptContext GraphMemoryWriter::recall(const GraphMemoryControls&, std::string_view, bool) {
  // The default keeps nothing.
  return {};
}

std::expected<SnapshotMemoryNodes, SnapshotNodesError> GraphMemoryWriter::snapshot_nodes(
    const vesk::memory::MemorySnapshotLimits&, std::chrono::milliseconds) {
  return SnapshotMemoryNodes{};
}

NodeWritesOutcome GraphMemoryWriter::write_nodes(const std::vector<vesk::memory::VeskMemoryNode>&,
                                                 std::chrono::milliseconds) {
  return {};
}

std::expected<std::string, std::string> GraphMemoryWriter::record_planner_step_episode(
    std::vector<std::string>, const nlohmann::json&) {
  return std::string();
}

}  // namespace velmiros::runtime
