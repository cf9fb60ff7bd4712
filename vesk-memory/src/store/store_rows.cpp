// Statements with their bindings, and payload rows read as nodes.
#include "store/store_rows.hpp"

namespace vesk::memory::store_rows {

StoreResult<velmiros::base::Statement> prepare(velmiros::base::Database& db, std::string_view sql,
                                               const std::vector<Binding>& bindings) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(sql_error_text(stmt.error()));
  int index = 1;
  for (const auto& b : bindings) {
    velmiros::base::SqliteResult<void> r;
    switch (b.kind) {
      case Binding::Kind::Text:
        r = stmt->bind_text(index, b.text);
        break;
      case Binding::Kind::Integer:
        r = stmt->bind_int64(index, b.integer);
        break;
      case Binding::Kind::Real:
        r = stmt->bind_double(index, b.real);
        break;
      case Binding::Kind::Null:
        r = stmt->bind_null(index);
        break;
    }
    if (!r) return std::unexpected(sql_error_text(r.error()));
    ++index;
  }
  return std::move(*stmt);
}

StoreResult<void> run(velmiros::base::Database& db, std::string_view sql,
                      const std::vector<Binding>& bindings) {
  auto stmt = prepare(db, sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  auto r = stmt->run();
  if (!r) return std::unexpected(sql_error_text(r.error()));
  return {};
}

StoreResult<VeskMemoryNode> node_from_payload(std::string_view payload) {
  auto node = memory_node_from_json(payload);
  if (!node) return std::unexpected(node.error().json_text());
  return std::move(*node);
}

StoreResult<std::string> text_column(velmiros::base::Statement& stmt, int index) {
  if (stmt.column_type(index) != velmiros::base::ColumnType::Text)
    return std::unexpected("Invalid column type " +
                           std::string(velmiros::base::column_type_name(stmt.column_type(index))) +
                           " at index: " + std::to_string(index) +
                           ", name: " + stmt.column_name(index));
  return stmt.column_text(index);
}

StoreResult<std::vector<VeskMemoryNode>> read_nodes(velmiros::base::Database& db,
                                                    std::string_view sql,
                                                    const std::vector<Binding>& bindings,
                                                    UnreadableRows unreadable) {
  auto stmt = prepare(db, sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<VeskMemoryNode> nodes;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text(row.error()));
    if (!*row) break;
    auto payload = text_column(*stmt, 0);
    if (!payload) return std::unexpected(payload.error());
    auto node = node_from_payload(*payload);
    if (node) {
      nodes.push_back(std::move(*node));
    } else if (unreadable == UnreadableRows::Fail) {
      return std::unexpected(node.error());
    }
  }
  return nodes;
}

StoreResult<std::optional<VeskMemoryNode>> read_first_node(velmiros::base::Database& db,
                                                           std::string_view sql,
                                                           const std::vector<Binding>& bindings) {
  auto stmt = prepare(db, sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error_text(row.error()));
  if (!*row) return std::optional<VeskMemoryNode>();
  auto payload = text_column(*stmt, 0);
  if (!payload) return std::unexpected(payload.error());
  auto node = node_from_payload(*payload);
  if (!node) return std::unexpected(node.error());
  return std::optional<VeskMemoryNode>(std::move(*node));
}

}  // namespace vesk::memory::store_rows
