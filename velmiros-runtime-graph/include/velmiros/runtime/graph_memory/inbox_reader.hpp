// The graph-memory inbox: the JSON file outside programs write into an agent's folder to hand
// it nodes and edges. At the start of each turn it is drained: every entry converted, all of
// them imported into the agent's graph in one transaction, and the file reset to an empty
// inbox. A file of another schema version, or one of which nothing can be imported, is moved
// aside (quarantined) once instead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/uuid.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_error.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {

class AgentGraphMemoryWriter;

inline constexpr std::string_view kInboxFileName = "vesk_graph_memory_inbox.json";

// `<home>/agents/<agent id>/vesk_graph_memory_inbox.json`.
std::filesystem::path graph_memory_inbox_path(const std::filesystem::path& home,
                                              std::string_view agent_id);

// A UUID text in any standard form as that UUID, any other text as its version-5 id in the URL
// namespace.
base::Uuid inbox_id_to_uuid(std::string_view id);

// One node entry as a node of the draining agent, or none (skipped, with its warning where the
// entry says something the agent may not be given).
std::optional<vesk::memory::VeskMemoryNode> inbox_entry_to_node(const document::Value& entry,
                                                                std::string_view agent_id);
// One edge entry, or none when it names no source or no target.
std::optional<vesk::memory::SnapshotEdge> inbox_entry_to_edge(const document::Value& entry);

// The number of nodes imported (0 when nothing was), or the error: Io for the inbox file,
// InvalidInput for a document that cannot be read, Busy or Store for the import.
GraphMemoryResult<std::uint64_t> drain_inbox_file(AgentGraphMemoryWriter& writer);

// The turn's inbox step: the drain, its failure logged and a count above 0 announced.
void drain_agent_inbox(AgentGraphMemoryWriter& writer);

}  // namespace velmiros::runtime
