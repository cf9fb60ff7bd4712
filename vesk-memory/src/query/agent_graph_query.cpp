// The agent-scoped queries. Ownership is the node's own `agent_id`, read inside SQLite so that
// only matching payloads are parsed.
#include "vesk/memory/agent_graph_query.hpp"

#include "store/store_rows.hpp"

namespace vesk::memory {

using namespace store_rows;

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::query_personas() {
  return read_nodes(store_->database(),
                    "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'persona' AND "
                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1",
                    {text(agent_id_)});
}

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::query_active_procedurals() {
  return read_nodes(store_->database(),
                    "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'procedural' AND "
                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1 AND ( "
                    "json_extract(payload, '$.node_type.retired') IS NULL OR "
                    "json_extract(payload, '$.node_type.retired') = 0 OR "
                    "CAST(json_extract(payload, '$.node_type.retired') AS TEXT) = 'false' )",
                    {text(agent_id_)});
}

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::query_semantics() {
  return read_nodes(store_->database(),
                    "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'semantic' AND "
                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1",
                    {text(agent_id_)});
}

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::query_recent_episodes(
    std::int64_t limit) {
  return read_nodes(store_->database(),
                    "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'episode' AND "
                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1 ORDER BY timestamp "
                    "DESC LIMIT ?2",
                    {text(agent_id_), integer(limit)});
}

StoreResult<std::optional<VeskMemoryNode>> AgentGraphQuery::latest_semantic_by_tag(
    std::string_view tag) {
  return read_first_node(store_->database(),
                         "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'semantic' AND "
                         "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1 AND EXISTS ( "
                         "SELECT 1 FROM json_each(json_extract(payload, '$.node_type.tags')) j "
                         "WHERE j.value = ?2 ) ORDER BY timestamp DESC, id DESC LIMIT 1",
                         {text(agent_id_), text(tag)});
}

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::walk_edges_from(const Uuid& id,
                                                                          std::string_view label) {
  return store_->out_neighbors_by_label(id, label);
}

}  // namespace vesk::memory
