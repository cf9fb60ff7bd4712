// The agent's graph as a planner turn uses it: the recent nodes its agent snapshot carries, and
// the nodes of a completed plan's graph writes.
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "vesk/memory/recall_queries.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

// Failure has two layers: an empty outer result means the store was not obtained within `wait` and
// becomes LockTimeout with no text, while an error inside it comes from the load itself and
// becomes Query with the store's text.
std::expected<SnapshotMemoryNodes, SnapshotNodesError> AgentGraphMemoryWriter::snapshot_nodes(
    const vm::MemorySnapshotLimits& limits, std::chrono::milliseconds wait) {
  auto read = with_store(
      [&](vm::GraphMemoryStore& store) {
        return vm::load_memory_snapshot(store, agent_id_, limits, 0, 0);
      },
      wait);
  if (!read) return std::unexpected(SnapshotNodesError{SnapshotNodesError::Kind::LockTimeout, {}});
  if (!*read) {
    return std::unexpected(
        SnapshotNodesError{SnapshotNodesError::Kind::Query, read->error().text()});
  }
  // A reference into the local result, so the four lists below are moved out of it rather than
  // copied.
  auto& snapshot = **read;
  return SnapshotMemoryNodes{std::move(snapshot.persona_traits), std::move(snapshot.episodes),
                             std::move(snapshot.semantic_facts), std::move(snapshot.procedures)};
}

// Nodes are written one by one and a failed one does not stop the rest: with three nodes of which
// the second fails, `written` is 2, `failures` has one entry and two notifications go out.
NodeWritesOutcome AgentGraphMemoryWriter::write_nodes(const std::vector<vm::VeskMemoryNode>& nodes,
                                                      std::chrono::milliseconds wait) {
  NodeWritesOutcome outcome;
  // Points into the caller's `nodes`, which must stay unchanged until the notifications below are
  // done.
  std::vector<const vm::VeskMemoryNode*> written;
  const auto ran = with_store(
      [&](vm::GraphMemoryStore& store) {
        for (const auto& node : nodes) {
          if (auto stored = store.write_node(node); !stored) {
            outcome.failures.push_back(base::to_string(node.id) + ": " + stored.error().text());
            continue;
          }
          written.push_back(&node);
        }
        // The value itself carries nothing; its presence tells a finished run from a lock timeout.
        return true;
      },
      wait);
  if (!ran) {
    outcome.lock_timed_out = true;
    return outcome;
  }
  outcome.written = written.size();
  // Announced only after with_store has returned, so notify is not called from inside the store
  // callback, and only for nodes whose write succeeded.
  for (const auto* node : written) {
    GraphMemoryWriteProvenance provenance;
    provenance.node_ids = {base::to_string(node->id)};
    provenance.node_kind = std::string(vm::kind_tag(vm::kind_of(node->node_type)));
    provenance.reason = "plan_graph_write";
    provenance.trace_id = trace_id_;
    notify(*provenance.node_kind, std::move(provenance));
  }
  return outcome;
}

// Returns the id of the new node, not the episode's turn_id, which is a separate fresh UUID. Both
// kinds of failure come back as plain text, so a caller can tell a lock timeout only by its
// message.
std::expected<std::string, std::string> AgentGraphMemoryWriter::record_planner_step_episode(
    std::vector<std::string> tools, const nlohmann::json& trace_event) {
  vm::EpisodicNode episode;
  episode.turn_id = base::new_uuid_v4();
  episode.timestamp = base::now_unix_seconds();
  episode.tool_calls = std::move(tools);
  episode.trace_event = document::from_json(trace_event);
  vm::VeskMemoryNode node;
  node.id = base::new_uuid_v4();
  node.memory_category = vm::MemoryCategory::Episodic;
  node.importance_score = 0.5f;
  node.agent_id = agent_id_;
  node.node_type = std::move(episode);
  const auto written =
      with_store([&](vm::GraphMemoryStore& store) { return store.write_new_node(node); });
  // Must come before the next check, which dereferences `written`.
  if (!written) return std::unexpected(std::string("store lock timed out"));
  if (!*written) return std::unexpected(written->error().text());
  return base::to_string(node.id);
}

}  // namespace velmiros::runtime
