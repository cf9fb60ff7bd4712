// The export snapshots of the agents' graphs, refreshed in the background after their turns.
#pragma once

#include <chrono>
#include <string>

namespace velmiros::runtime {

// A busy agent's exports are written at most once an interval, and further apart when they
// take long: the next is due no sooner than the last one's start plus this many times what it
// took, so that a large graph's exports keep the one thread all agents' exports share busy for
// at most an eighth of the time, and leave the rest of it to other agents' exports.
inline constexpr std::chrono::milliseconds kGraphMemoryExportInterval{1000};
inline constexpr int kGraphMemoryExportCostMultiple = 8;

// How long after the start of an agent's export that took `took` its next one is due at the
// soonest.
std::chrono::steady_clock::duration graph_memory_export_spacing(
    std::chrono::steady_clock::duration took);

// Waits for the post-turn passes already started, then writes every export still pending,
// so that each file holds its graph as the last turn left it; gives up after `limit`.
// Returns true when nothing is left to write.
bool finish_graph_memory_exports(std::chrono::milliseconds limit);

// Drops the agent's waiting export and the connection its exports keep, once an export of it
// that is being written has ended (waited for at most `limit`): for an agent that is gone, whose
// export would otherwise keep its graph open and write its file again after it was removed.
void forget_graph_memory_export(const std::string& agent_id, std::chrono::milliseconds limit);

}  // namespace velmiros::runtime
