// One-hop walks: the neighbours of a node across edges of one label, as whole nodes.
#include "store/store_rows.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

using namespace store_rows;

namespace {

StoreResult<std::vector<VeskMemoryNode>> walk(GraphMemoryStore& store, std::string_view sql,
                                              const Uuid& id, std::string_view label) {
  std::vector<std::string> ends;
  {
    auto stmt = prepare(store.database(), sql, {text(velmiros::base::to_string(id)), text(label)});
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(StoreError::sqlite(row.error()));
      if (!*row) break;
      VELMIROS_TRY(auto end, text_column(*stmt, 0));
      ends.push_back(std::move(end));
    }
  }
  std::vector<VeskMemoryNode> nodes;
  for (const auto& end : ends) {
    auto uuid = velmiros::base::parse_uuid_any_form(end);
    if (!uuid)
      return std::unexpected(StoreError::invalid_row("invalid UUID in edge row: `" + end + "`"));
    VELMIROS_TRY(auto node, store.read_node(*uuid));
    // An edge whose other end has no row is skipped.
    if (node) nodes.push_back(std::move(*node));
  }
  return nodes;
}

}  // namespace

StoreResult<std::vector<VeskMemoryNode>> GraphMemoryStore::out_neighbors_by_label(
    const Uuid& id, std::string_view label) {
  // In the order the edges were written (the primary key's index would give the targets' id
  // order): a mission lists its features in the order they were created.
  return walk(*this,
              "SELECT to_id FROM vesk_graph_edges WHERE from_id = ?1 AND label = ?2 ORDER BY rowid",
              id, label);
}

StoreResult<std::vector<VeskMemoryNode>> GraphMemoryStore::in_neighbors_by_label(
    const Uuid& id, std::string_view label) {
  return walk(*this, "SELECT from_id FROM vesk_graph_edges WHERE to_id = ?1 AND label = ?2", id,
              label);
}

}  // namespace vesk::memory
