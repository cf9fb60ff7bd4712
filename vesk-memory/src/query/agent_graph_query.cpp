// The agent-scoped queries. Ownership is the node's own `agent_id`, read inside SQLite so that
// only matching payloads are parsed.
#include "vesk/memory/agent_graph_query.hpp"

#include "store/store_rows.hpp"

namespace vesk::memory {

using namespace store_rows;

// The lists of one kind hold their nodes in the order the rows were written (by rowid).

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::query_personas() {
  return read_nodes(store_->database(),
                    "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'persona' AND "
                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1 ORDER BY rowid",
                    {text(agent_id_)});
}

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::query_active_procedurals() {
  return read_nodes(store_->database(),
                    "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'procedural' AND "
                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1 AND ( "
                    "json_extract(payload, '$.node_type.retired') IS NULL OR "
                    "json_extract(payload, '$.node_type.retired') = 0 OR "
                    "CAST(json_extract(payload, '$.node_type.retired') AS TEXT) = 'false' ) "
                    "ORDER BY rowid",
                    {text(agent_id_)});
}

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::query_semantics() {
  return read_nodes(store_->database(),
                    "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'semantic' AND "
                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1 ORDER BY rowid",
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

std::vector<StoreResult<std::optional<VeskMemoryNode>>> AgentGraphQuery::latest_semantic_by_tags(
    const std::vector<std::string_view>& tags) {
  std::vector<StoreResult<std::optional<VeskMemoryNode>>> found(tags.size());
  auto each_alone = [&] {
    for (std::size_t i = 0; i < tags.size(); ++i) found[i] = latest_semantic_by_tag(tags[i]);
    return std::move(found);
  };
  if (tags.empty()) return found;
  if (tags.size() > 8) return each_alone();
  // Each fact once per tag it carries among those asked for, newest first (the greater id
  // between equals): a tag's first row is the fact latest_semantic_by_tag answers for it. The
  // whole list is read, so a read that fails anywhere (a payload that is no JSON) is read again
  // a tag at a time, each tag then failing or not as its own read does.
  std::string sql =
      "SELECT j.value, n.payload FROM vesk_graph_nodes n, json_each(json_extract(n.payload, "
      "'$.node_type.tags')) j WHERE n.node_type = 'semantic' AND "
      "COALESCE(json_extract(n.payload, '$.agent_id'), '') = ?1 AND j.value IN (";
  std::vector<Binding> bindings{text(agent_id_)};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    sql += (i > 0 ? ", ?" : "?") + std::to_string(i + 2);
    bindings.push_back(text(tags[i]));
  }
  sql += ") ORDER BY n.timestamp DESC, n.id DESC";
  auto stmt = prepare(store_->database(), sql, bindings);
  if (!stmt) return each_alone();
  std::vector<std::optional<StoreResult<std::string>>> payloads(tags.size());
  while (true) {
    auto row = stmt->step();
    if (!row) return each_alone();
    if (!*row) break;
    if (stmt->column_type(0) != velmiros::base::ColumnType::Text) continue;
    const std::string tag = stmt->column_text(0);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (!payloads[i] && tags[i] == tag) payloads[i] = text_column(*stmt, 1);
    }
  }
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (!payloads[i]) continue;
    if (!*payloads[i]) {
      found[i] = std::unexpected(payloads[i]->error());
      continue;
    }
    auto node = node_from_payload(**payloads[i]);
    if (!node) {
      found[i] = std::unexpected(node.error());
      continue;
    }
    found[i] = std::optional<VeskMemoryNode>(std::move(*node));
  }
  return found;
}

StoreResult<std::vector<VeskMemoryNode>> AgentGraphQuery::walk_edges_from(const Uuid& id,
                                                                          std::string_view label) {
  return store_->out_neighbors_by_label(id, label);
}

}  // namespace vesk::memory
