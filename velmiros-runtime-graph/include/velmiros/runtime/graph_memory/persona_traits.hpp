// The persona traits line of a turn's prompt: the agent's persona nodes of the last 90 days that
// carry a strength of at least 0.1, each as its trait name and strength.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/memory/memory_node.hpp"

namespace vesk::memory {
class GraphMemoryStore;
}

namespace velmiros::runtime {

class AgentGraphMemoryWriter;

// The window the traits are read from, and the most nodes read.
inline constexpr std::int64_t kPersonaTraitsWindowSecs = 7'776'000;
inline constexpr std::int64_t kPersonaTraitsLimit = 500;

// "\n\n[Persona traits active: name (strength=0.80), ...]" from the nodes in their order; none
// when no persona node reaches the strength floor.
std::optional<std::string> render_persona_traits_line(
    const std::vector<vesk::memory::VeskMemoryNode>& nodes);

// Reads the nodes under the writer's lock and renders them; a failed read gives no line. The
// nodes a recall just read for it (below) are taken instead while they stand for a read.
std::optional<std::string> persona_traits_line(AgentGraphMemoryWriter& writer);

// Reads the persona nodes in a recall's snapshot (its own read transaction, or the write
// transaction it found open when `in_open_transaction`) and keeps them with the writer for its
// next persona line.
void recall_persona_nodes(AgentGraphMemoryWriter& writer, vesk::memory::GraphMemoryStore& store,
                          bool in_open_transaction);

}  // namespace velmiros::runtime
