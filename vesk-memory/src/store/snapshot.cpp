// Graph snapshots: the batch import of an agent's inbox, the export of an agent's share of the
// graph, and the integrity check that runs before each turn.
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "store/store_rows.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/base/time.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

using store_rows::sql_error_text;

std::expected<GraphSnapshot, ReadError> Codec<GraphSnapshot>::read(
    const Value& v, const velmiros::document::ReadOptions&) {
  return read_graph_record<GraphSnapshot>(v);
}
Value Codec<GraphSnapshot>::write(const GraphSnapshot& s, const velmiros::document::WriteOptions&) {
  return write_graph_record(s);
}

std::expected<GraphSnapshot, ReadError> graph_snapshot_from_json(std::string_view text) {
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_graph_record<GraphSnapshot>(*value);
}

std::string graph_snapshot_to_json(const GraphSnapshot& snapshot) {
  return compact_text(write_graph_record(snapshot));
}

namespace {

std::string indented(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One member of a list at the second level: its own indented text moved in by four spaces
// (a line break inside a string is written escaped, so every break is the layout's).
void write_list_item(const nlohmann::json& item, std::ostream& out) {
  const std::string text = indented(item);
  std::string moved = "    ";
  moved.reserve(text.size() + text.size() / 8 + 4);
  for (char c : text) {
    moved += c;
    if (c == '\n') moved += "    ";
  }
  out.write(moved.data(), static_cast<std::streamsize>(moved.size()));
}

// `items` written as the indented list `"key": [...]` would be, each item taken from the
// snapshot that holds only it.
template <typename Item, typename Single>
void write_list(const std::vector<Item>& items, Single single, std::string_view key,
                std::ostream& out) {
  if (items.empty()) {
    out << "[]";
    return;
  }
  out << "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The record as a document straight away: the value its compact text would parse back to,
    // without writing and reading that text.
    auto one = velmiros::document::to_json(write_graph_record(single(items[i])));
    static const nlohmann::json kNone;
    write_list_item(one.is_object() && one.contains(key) ? one[key][0] : kNone, out);
    out << (i + 1 < items.size() ? ",\n" : "\n");
  }
  out << "  ]";
}

}  // namespace

void write_graph_snapshot_indented(const GraphSnapshot& snapshot, std::ostream& out) {
  GraphSnapshot head;
  head.agent_id = snapshot.agent_id;
  head.exported_at = snapshot.exported_at;
  head.schema_version = snapshot.schema_version;
  // The head's lists are empty; each is written in place of its `[]`, in the head's key order.
  const std::string text = indented(nlohmann::json::parse(graph_snapshot_to_json(head)));
  const auto single_node = [&](const VeskMemoryNode& node) {
    GraphSnapshot one = head;
    one.nodes.push_back(node);
    return one;
  };
  const auto single_edge = [&](const SnapshotEdge& edge) {
    GraphSnapshot one = head;
    one.edges.push_back(edge);
    return one;
  };
  constexpr std::string_view kNodes = "\"nodes\": []", kEdges = "\"edges\": []";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nodes = text.find(kNodes, at), edges = text.find(kEdges, at);
    const auto next = std::min(nodes, edges);
    if (next == std::string::npos) {
      out << std::string_view(text).substr(at);
      break;
    }
    const bool is_nodes = next == nodes;
    const std::string_view key = is_nodes ? "nodes" : "edges";
    out << std::string_view(text).substr(at, next - at) << '"' << key << "\": ";
    if (is_nodes) {
      write_list(snapshot.nodes, single_node, key, out);
    } else {
      write_list(snapshot.edges, single_edge, key, out);
    }
    at = next + kNodes.size();
  }
}

namespace {

StoreResult<void> import_rows(GraphMemoryStore& store, const GraphSnapshot& snapshot) {
  using namespace store_rows;
  auto& db = store.database();
  for (const auto& node : snapshot.nodes) {
    if (auto path = unstorable_number(node))
      return std::unexpected("node " + velmiros::base::to_string(node.id) +
                             " holds a number that is not finite at " + *path);
    const NodeRow row = node_row(node);
    VELMIROS_TRY_STATUS(run(db,
                            "INSERT OR IGNORE INTO vesk_graph_nodes (id, node_type, payload, "
                            "timestamp, project_id, mission_id, feature_id)\nVALUES (?1, ?2, ?3, "
                            "?4, ?5, ?6, ?7)",
                            node_row_bindings(row)));
    if (db.changes() != 0) refresh_search_rows(db, node, row, false);
  }
  for (const auto& edge : snapshot.edges) {
    std::optional<std::string> metadata;
    if (edge.metadata) metadata = compact_text(*edge.metadata);
    VELMIROS_TRY_STATUS(run(db,
                            "INSERT OR IGNORE INTO vesk_graph_edges (from_id, to_id, label, "
                            "weight, metadata)\nVALUES (?1, ?2, ?3, ?4, ?5)",
                            {text(velmiros::base::to_string(edge.source_id)),
                             text(velmiros::base::to_string(edge.target_id)), text(edge.edge_type),
                             real(static_cast<double>(edge.weight)), optional_text(metadata)}));
  }
  return {};
}

}  // namespace

StoreResult<void> import_graph_batch(GraphMemoryStore& store, const GraphSnapshot& snapshot) {
  auto& db = store.database();
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(sql_error_text(r.error()));
  auto imported = import_rows(store, snapshot);
  if (!imported) {
    // The failure being returned is what matters; a failed ROLLBACK means SQLite ended it.
    (void)db.exec("ROLLBACK");
    return imported;
  }
  if (auto r = db.exec("COMMIT"); !r) {
    // The failure being returned is what matters; a failed ROLLBACK means SQLite ended it.
    (void)db.exec("ROLLBACK");
    return std::unexpected(sql_error_text(r.error()));
  }
  return {};
}

std::string SnapshotImportError::message() const {
  if (kind == Kind::UnsupportedSchemaVersion)
    return "unsupported snapshot schema_version '" + detail + "'; expected '" +
           std::string(kSnapshotSchemaVersion) + "'";
  return detail;
}

std::expected<void, SnapshotImportError> import_graph_snapshot(GraphMemoryStore& store,
                                                               const GraphSnapshot& snapshot,
                                                               bool foreign_keys_off) {
  using Kind = SnapshotImportError::Kind;
  if (snapshot.schema_version != kSnapshotSchemaVersion)
    return std::unexpected(
        SnapshotImportError{Kind::UnsupportedSchemaVersion, snapshot.schema_version});
  auto& db = store.database();
  if (foreign_keys_off) {
    if (auto r = db.exec("PRAGMA foreign_keys = OFF;"); !r)
      return std::unexpected(SnapshotImportError{Kind::Store, sql_error_text(r.error())});
  }
  auto imported = import_graph_batch(store, snapshot);
  if (foreign_keys_off) {
    if (auto r = db.exec("PRAGMA foreign_keys = ON;"); !r)
      return std::unexpected(SnapshotImportError{Kind::Store, sql_error_text(r.error())});
  }
  if (!imported) return std::unexpected(SnapshotImportError{Kind::Store, imported.error()});
  return {};
}

StoreResult<GraphSnapshot> export_agent_graph(GraphMemoryStore& store, std::string_view agent_id) {
  auto& db = store.database();
  GraphSnapshot snapshot;
  snapshot.agent_id = std::string(agent_id);
  VELMIROS_TRY(snapshot.nodes,
               store_rows::read_nodes(db,
                                      "SELECT payload FROM vesk_graph_nodes WHERE "
                                      "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1",
                                      {store_rows::text(agent_id)}));
  std::set<std::string> ids;
  for (const auto& node : snapshot.nodes) ids.insert(velmiros::base::to_string(node.id));
  auto stmt = db.prepare("SELECT from_id, to_id, label, weight, metadata FROM vesk_graph_edges");
  if (!stmt) return std::unexpected(sql_error_text(stmt.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text(row.error()));
    if (!*row) break;
    const std::string from = stmt->column_text(0);
    const std::string to = stmt->column_text(1);
    if (!ids.contains(from) || !ids.contains(to)) continue;
    SnapshotEdge edge;
    // Both ends are ids of nodes just read, so they parse.
    edge.source_id = *velmiros::base::parse_uuid_any_form(from);
    edge.target_id = *velmiros::base::parse_uuid_any_form(to);
    edge.edge_type = stmt->column_text(2);
    edge.weight = static_cast<float>(stmt->column_double(3));
    if (auto metadata = stmt->column_optional_text(4); metadata && !metadata->empty()) {
      auto value = velmiros::document::parse_json(*metadata);
      if (!value) return std::unexpected(value.error().json_text());
      edge.metadata = std::move(*value);
    }
    snapshot.edges.push_back(std::move(edge));
  }
  snapshot.exported_at = velmiros::base::format_rfc3339(std::chrono::system_clock::now(),
                                                        velmiros::base::SecondsFraction::micros);
  return snapshot;
}

StoreResult<GraphValidationReport> check_agent_graph(GraphMemoryStore& store,
                                                     std::string_view agent_id) {
  auto& db = store.database();
  GraphValidationReport report;
  report.agent_id = std::string(agent_id);
  std::set<std::string> own;
  {
    auto stmt = store_rows::prepare(db,
                                    "SELECT id FROM vesk_graph_nodes WHERE "
                                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1",
                                    {store_rows::text(agent_id)});
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text(row.error()));
      if (!*row) break;
      own.insert(stmt->column_text(0));
    }
  }
  std::vector<DanglingEdge> kept;
  {
    auto stmt = db.prepare("SELECT from_id, to_id, label FROM vesk_graph_edges");
    if (!stmt) return std::unexpected(sql_error_text(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text(row.error()));
      if (!*row) break;
      DanglingEdge edge{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
      if (own.contains(edge.from_id) || own.contains(edge.to_id)) kept.push_back(std::move(edge));
    }
  }
  report.edge_count = kept.size();
  std::set<std::string> reached;
  for (const auto& edge : kept) {
    VELMIROS_TRY(bool from, store.node_exists(std::string_view(edge.from_id)));
    VELMIROS_TRY(bool to, store.node_exists(std::string_view(edge.to_id)));
    if (from && to) {
      if (own.contains(edge.from_id) != own.contains(edge.to_id)) ++report.cross_agent_edges;
    } else {
      report.dangling_pairs.emplace_back(edge.from_id, edge.to_id);
      report.dangling_edges.push_back(edge);
    }
    if (own.contains(edge.from_id)) reached.insert(edge.from_id);
    if (own.contains(edge.to_id)) reached.insert(edge.to_id);
  }
  for (const auto& id : own) {
    if (!reached.contains(id)) report.orphan_nodes.push_back(id);
  }
  report.node_count = own.size();
  report.is_valid = report.dangling_pairs.empty();
  return report;
}

std::string graph_validation_failure_text(const GraphValidationReport& report) {
  std::string text = "graph validation failed before turn";
  for (const auto& edge : report.dangling_edges)
    text += "; " + edge.from_id + " -> " + edge.to_id + " [" + edge.label + "]";
  return text;
}

}  // namespace vesk::memory
