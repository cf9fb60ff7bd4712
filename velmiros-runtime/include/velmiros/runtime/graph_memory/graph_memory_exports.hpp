// The export snapshots of the agents' graphs, refreshed in the background after their turns.
#pragma once

#include <chrono>

namespace velmiros::runtime {

// Waits for the post-turn passes already started, then writes every export still pending,
// so that each file holds its graph as the last turn left it; gives up after `limit`.
// Returns true when nothing is left to write.
bool finish_graph_memory_exports(std::chrono::milliseconds limit);

}  // namespace velmiros::runtime
