// What a turn writes into its agent's graph besides the episode, each with the store to itself:
// the graph check before the turn, the runtime-state node, the routing label of a node an
// episode is sent to, the turn's trajectory and the optional JSON export of the whole graph.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/graph_store.hpp"
#include "vesk/runtime/runtime/turn_records.hpp"

namespace vesk::runtime {

// The graph check before a turn: the node count of the agent and whether any edge of its
// nodes has lost an end (those edges listed). Once the edges were found whole the check reads
// only the rows changed since (agent_graph_index.hpp) and the report carries the node count and
// the verdict alone; otherwise it is check_agent_graph's in full.
std::expected<memory::GraphValidationReport, VeskRuntimeError> validate_agent_graph(
    memory::GraphMemoryStore& store, std::string_view agent_id);

// The agent's runtime-state node id: the version-5 UUID of the agent id in the OID namespace,
// so that each write replaces the last.
memory::Uuid runtime_state_node_id(std::string_view agent_id);
std::expected<void, VeskRuntimeError> write_runtime_state_node(
    memory::GraphMemoryStore& store, const memory::RuntimeStateNode& state);

std::string node_routing_label(const memory::VeskMemoryNode& node);

// VESK_TRAJECTORY_ENABLED: off only for "0", "no", "off", "false" (trimmed, any letter case).
bool trajectory_enabled();
// The turn's patch and tool steps recorded as a trajectory of the episode (nothing for a nil
// episode or with trajectories off).
std::expected<void, VeskRuntimeError> persist_turn_trajectory(
    memory::GraphMemoryStore& store, std::string_view agent_id, const memory::Uuid& episode_id,
    const std::vector<std::string>& tool_names, const std::vector<PatchDispatchResult>& patches,
    const TurnInput& input);

// The whole graph as `<agent id>_graph_export.json` in the folder VESK_GRAPH_MEMORY_VELMIROS_EXPORT
// names; nothing when it names none.
std::expected<void, VeskRuntimeError> export_graph_if_configured(memory::GraphMemoryStore& store,
                                                                 std::string_view agent_id);

}  // namespace vesk::runtime
