// Node and edge writes, the stored columns of a node row and the searchable text of a node.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "store/store_rows.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

namespace {

constexpr std::size_t kFtsBodyCharacters = 400'000;

const Value* object_of(const VeskMemoryNode& node) {
  return std::visit(
      [](const auto& payload) -> const Value* {
        if constexpr (requires { payload.object; }) {
          return &payload.object;
        } else {
          return nullptr;
        }
      },
      node.node_type);
}

std::optional<std::string> string_member(const Value* object, std::string_view key) {
  if (!object || !object->is_table()) return std::nullopt;
  const Value* v = object->find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// "awaiting_input" -> "AwaitingInput".
std::string camel_case(std::string_view wire) {
  std::string out;
  bool upper = true;
  for (char c : wire) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

std::string quoted_item(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A member as searchable words: text as it is, a list as ["a", "b"], anything else as its JSON.
std::string member_text(const Value* object, std::string_view key) {
  if (!object || !object->is_table()) return {};
  const Value* v = object->find(key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v->as_array()) {
      if (!first) out += ", ";
      first = false;
      out += item.is_string() ? quoted_item(item.as_string()) : compact_text(item);
    }
    return out + "]";
  }
  return compact_text(*v);
}

std::string state_text(const Value* object, std::string_view key) {
  auto state = string_member(object, key);
  return state ? camel_case(*state) : std::string();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

// Why `node` cannot be stored: a number no reader takes back would leave a node that can never
// be read again.
std::optional<StoreError> unstorable(const VeskMemoryNode& node) {
  auto path = unstorable_number(node);
  if (!path) return std::nullopt;
  return StoreError::invalid_node("node " + velmiros::base::to_string(node.id) +
                                  " holds a number that is not finite at " + *path);
}

}  // namespace

std::int64_t node_timestamp(const VeskMemoryNode& node, std::int64_t now) {
  return std::visit(
      [&](const auto& p) -> std::int64_t {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, EpisodicNode>) {
          return p.timestamp;
        } else if constexpr (std::is_same_v<P, RuntimeStateNode>) {
          return p.updated_at;
        } else if constexpr (std::is_same_v<P, TrajectoryNode> || std::is_same_v<P, FailureNode>) {
          return p.recorded_at;
        } else if constexpr (std::is_same_v<P, MissionPayload>) {
          auto created = string_member(&p.object, "created_at");
          if (!created) return now;
          auto seconds = parse_unix_or_rfc3339(*created);
          return seconds ? *seconds : now;
        } else {
          return now;
        }
      },
      node.node_type);
}

std::optional<std::string> typed_fts_body(const VeskMemoryNode& node) {
  const Value* o = object_of(node);
  switch (kind_of(node.node_type)) {
    case NodeKind::Mission:
      return join({member_text(o, "mission_id"), member_text(o, "objective_md"),
                   state_text(o, "state"), member_text(o, "milestone_ids")});
    case NodeKind::Feature:
      return join({member_text(o, "feature_id"), member_text(o, "description"),
                   state_text(o, "status"), member_text(o, "skill_name"),
                   member_text(o, "touches_files"), member_text(o, "preconditions")});
    case NodeKind::Assertion:
      return join({member_text(o, "assertion_id"), member_text(o, "description"),
                   state_text(o, "state"), member_text(o, "verification_steps")});
    case NodeKind::Handoff: {
      std::string issues = "[";
      if (o && o->is_table()) {
        if (const Value* list = o->find("discovered_issues"); list && list->is_array()) {
          bool first = true;
          for (const auto& issue : list->as_array()) {
            if (!first) issues += ", ";
            first = false;
            issues += quoted_item(string_member(&issue, "description").value_or(""));
          }
        }
      }
      issues += "]";
      return join({member_text(o, "feature_id"), member_text(o, "agent_id"),
                   member_text(o, "salient_summary"), member_text(o, "what_was_implemented_md"),
                   member_text(o, "what_was_left_undone_md"), issues});
    }
    default:
      return std::nullopt;
  }
}

std::string fts_body_from_payload(std::string_view payload) {
  return std::string(velmiros::text::utf8_prefix(payload, kFtsBodyCharacters));
}

std::string failure_fts_body(const FailureNode& failure) {
  return join({failure.source, failure.tool_name.value_or(""),
               failure.source_namespace.value_or(""), failure.source_tool.value_or(""),
               failure.message});
}

namespace store_rows {

namespace {

// A node's full-text rows carry the node's own rowid where they can, so that the row is found
// by it: the full-text tables do not index their node id, and finding a row by that id reads
// the whole table. A row written before (or copied in by a restore) has another rowid; it is
// found by the id, and the row written in its place then carries the node's rowid.
constexpr std::string_view kNodeRowid = "(SELECT rowid FROM vesk_graph_nodes WHERE id = ?1)";

// The statements of one full-text table that are handed the node's rowid, read just before by
// the caller in the same transaction, instead of looking it up themselves. Whether another row
// holds that rowid is asked of the table's content table: the full-text table itself answers a
// rowid by reading the row whole.
struct AtNodeRowid {
  std::string delete_row;
  std::string insert_row;
};

// `rowid_parameter` is the number of the rowid's parameter, after the values'.
AtNodeRowid at_node_rowid(std::string_view table, std::string_view columns, std::string_view values,
                          std::size_t rowid_parameter) {
  return AtNodeRowid{
      .delete_row = fmt::format("DELETE FROM {} WHERE rowid = ?2 AND node_id = ?1", table),
      .insert_row = fmt::format(
          "INSERT INTO {0}(rowid, {1}) VALUES (CASE WHEN EXISTS (SELECT 1 FROM {0}_content "
          "WHERE id = ?{2}) THEN NULL ELSE ?{2} END, {3})",
          table, columns, rowid_parameter, values)};
}

StoreResult<void> delete_search_row(velmiros::base::Database& db, std::string_view table,
                                    std::string_view node_id,
                                    std::optional<std::int64_t> node_rowid, const AtNodeRowid* at) {
  std::optional<velmiros::base::Statement> by_known_rowid;
  if (node_rowid && at) {
    if (auto stmt = prepare(db, at->delete_row, {text(node_id), integer(*node_rowid)})) {
      by_known_rowid.emplace(std::move(*stmt));
    }
  }
  if (by_known_rowid) {
    if (auto r = by_known_rowid->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  } else {
    const std::string by_rowid =
        fmt::format("DELETE FROM {} WHERE rowid = {} AND node_id = ?1", table, kNodeRowid);
    VELMIROS_TRY_STATUS(run(db, by_rowid, {text(node_id)}));
  }
  if (db.changes() > 0) return {};
  return run(db, fmt::format("DELETE FROM {} WHERE node_id = ?1", table), {text(node_id)});
}

// A row of `table` holding `values` in `columns`, under the node's rowid unless another row
// holds that one (SQLite picks one then).
StoreResult<void> insert_search_row(velmiros::base::Database& db, std::string_view table,
                                    std::string_view columns, std::string_view values,
                                    std::vector<Binding> bindings,
                                    std::optional<std::int64_t> node_rowid, const AtNodeRowid* at) {
  if (node_rowid && at) {
    bindings.push_back(integer(*node_rowid));
    if (auto stmt = prepare(db, at->insert_row, bindings)) {
      if (auto r = stmt->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
      return {};
    }
    // A table without its content table (made by hand): the rowid is looked up as below.
    bindings.pop_back();
  }
  const std::string sql = fmt::format(
      "INSERT INTO {0}(rowid, {1}) VALUES (CASE WHEN EXISTS (SELECT 1 FROM {0} WHERE rowid = "
      "{2}) THEN NULL ELSE {2} END, {3})",
      table, columns, kNodeRowid, values);
  return run(db, sql, bindings);
}

constexpr std::string_view kNodesColumns = "node_id, agent_id, project_id, body";
constexpr std::string_view kNodesValues = "?1, ?2, ?3, ?4";
constexpr std::string_view kFailuresColumns = "node_id, body";
constexpr std::string_view kFailuresValues = "?1, ?2";

const AtNodeRowid& nodes_at_node_rowid() {
  static const AtNodeRowid at = at_node_rowid("vesk_nodes_fts", kNodesColumns, kNodesValues, 5);
  return at;
}

const AtNodeRowid& failures_at_node_rowid() {
  static const AtNodeRowid at =
      at_node_rowid("vesk_failures_fts", kFailuresColumns, kFailuresValues, 3);
  return at;
}

StoreResult<void> refresh_nodes_fts_at(velmiros::base::Database& db, std::string_view node_id,
                                       std::string_view agent_id,
                                       std::optional<std::string_view> project,
                                       std::string_view body, bool may_have_row,
                                       std::optional<std::int64_t> node_rowid) {
  const AtNodeRowid* at = node_rowid ? &nodes_at_node_rowid() : nullptr;
  std::optional<std::string> trimmed;
  if (project) {
    std::string_view t = velmiros::text::trim_white_space(*project);
    if (!t.empty()) trimmed = std::string(t);
  }
  if (may_have_row) {
    VELMIROS_TRY_STATUS(delete_search_row(db, "vesk_nodes_fts", node_id, node_rowid, at));
  }
  return insert_search_row(db, "vesk_nodes_fts", kNodesColumns, kNodesValues,
                           {text(node_id), text(agent_id), optional_text(trimmed), text(body)},
                           node_rowid, at);
}

StoreResult<void> refresh_failures_fts_at(velmiros::base::Database& db, std::string_view node_id,
                                          std::string_view body, bool may_have_row,
                                          std::optional<std::int64_t> node_rowid) {
  const AtNodeRowid* at = node_rowid ? &failures_at_node_rowid() : nullptr;
  if (may_have_row) {
    VELMIROS_TRY_STATUS(delete_search_row(db, "vesk_failures_fts", node_id, node_rowid, at));
  }
  return insert_search_row(db, "vesk_failures_fts", kFailuresColumns, kFailuresValues,
                           {text(node_id), text(body)}, node_rowid, at);
}

}  // namespace

StoreResult<void> refresh_nodes_fts(velmiros::base::Database& db, std::string_view node_id,
                                    std::string_view agent_id,
                                    std::optional<std::string_view> project, std::string_view body,
                                    bool may_have_row) {
  return refresh_nodes_fts_at(db, node_id, agent_id, project, body, may_have_row, std::nullopt);
}

}  // namespace store_rows

StoreResult<void> GraphMemoryStore::refresh_nodes_fts(std::string_view node_id,
                                                      std::string_view agent_id,
                                                      std::optional<std::string_view> project,
                                                      std::string_view body) {
  make_deferred_search_rows();
  const store_rows::AccountedWrite accounted(*this);
  return store_rows::refresh_nodes_fts(db_, node_id, agent_id, project, body);
}

namespace store_rows {

StoreResult<void> refresh_failures_fts(velmiros::base::Database& db, std::string_view node_id,
                                       std::string_view body, bool may_have_row) {
  return refresh_failures_fts_at(db, node_id, body, may_have_row, std::nullopt);
}

}  // namespace store_rows

StoreResult<void> GraphMemoryStore::refresh_failures_fts(std::string_view node_id,
                                                         std::string_view body) {
  make_deferred_search_rows();
  const store_rows::AccountedWrite accounted(*this);
  return store_rows::refresh_failures_fts(db_, node_id, body);
}

namespace store_rows {

NodeRow node_row(const VeskMemoryNode& node) {
  bool direct = false;
  return node_row(node, direct);
}

NodeRow node_row(const VeskMemoryNode& node, bool& direct) {
  std::string payload;
  direct = write_memory_node_json(node, payload);
  if (!direct) payload = compact_text(memory_node_to_value(node));
  return node_row_with_payload(node, std::move(payload));
}

NodeRow node_row_with_payload(const VeskMemoryNode& node, std::string payload) {
  NodeRow row;
  row.id = velmiros::base::to_string(node.id);
  row.kind = std::string(kind_tag(kind_of(node.node_type)));
  row.payload = std::move(payload);
  row.timestamp = node_timestamp(node, velmiros::base::now_unix_seconds());
  if (node.project_id) {
    std::string_view trimmed = velmiros::text::trim_white_space(*node.project_id);
    if (!trimmed.empty()) row.project_id = std::string(trimmed);
  }
  if (kind_of(node.node_type) == NodeKind::Mission)
    row.mission_id = string_member(object_of(node), "mission_id");
  if (kind_of(node.node_type) == NodeKind::Feature)
    row.feature_id = string_member(object_of(node), "feature_id");
  if (const auto* episode = std::get_if<EpisodicNode>(&node.node_type))
    row.conversation_id = episode->conversation_id;
  return row;
}

std::array<Binding, 8> node_row_bindings(const NodeRow& row) {
  return {text(row.id),
          text(row.kind),
          text(row.payload),
          integer(row.timestamp),
          optional_text(row.project_id),
          optional_text(row.mission_id),
          optional_text(row.feature_id),
          optional_text(row.conversation_id)};
}

NodeSearchRows search_rows_of(const VeskMemoryNode& node, const NodeRow& row, std::int64_t rowid,
                              bool was_stored) {
  NodeSearchRows rows{.node = {.node_id = row.id, .rowid = rowid, .may_have_row = was_stored}};
  if (!velmiros::text::trim_white_space(node.agent_id).empty()) {
    rows.node.agent_id = node.agent_id;
    rows.node.project = row.project_id;
    rows.node.body = typed_fts_body(node).value_or(fts_body_from_payload(row.payload));
  } else {
    rows.node.remove = true;
  }
  if (const auto* failure = std::get_if<FailureNode>(&node.node_type)) {
    rows.failure = SearchRow{.node_id = row.id,
                             .rowid = rowid,
                             .may_have_row = was_stored,
                             .body = failure_fts_body(*failure)};
  }
  return rows;
}

namespace {

// Search index upkeep: a failure leaves search short, never the node itself. `node_rowid` is
// the node row's rowid when the caller has just read it.
void make_node_search_row(velmiros::base::Database& db, const SearchRow& row,
                          std::optional<std::int64_t> node_rowid = std::nullopt) {
  if (!row.remove) {
    // Best effort, as said above.
    (void)refresh_nodes_fts_at(db, row.node_id, row.agent_id, row.project, row.body,
                               row.may_have_row, node_rowid);
  } else if (row.may_have_row) {
    // A node that lost its owner must not stay findable under the old one.
    (void)run(db, "DELETE FROM vesk_nodes_fts WHERE node_id = ?1", {text(row.node_id)});
  }
}

void make_failure_search_row(velmiros::base::Database& db, const SearchRow& row,
                             std::optional<std::int64_t> node_rowid = std::nullopt) {
  // Best effort, as above.
  (void)refresh_failures_fts_at(db, row.node_id, row.body, row.may_have_row, node_rowid);
}

}  // namespace

void refresh_search_rows(velmiros::base::Database& db, const VeskMemoryNode& node,
                         const NodeRow& row, bool was_stored) {
  const NodeSearchRows rows = search_rows_of(node, row, 0, was_stored);
  make_node_search_row(db, rows.node);
  if (rows.failure) make_failure_search_row(db, *rows.failure);
}

}  // namespace store_rows

StoreResult<void> GraphMemoryStore::write_node(const VeskMemoryNode& node) {
  return write_node_row(node, nullptr);
}

StoreResult<void> GraphMemoryStore::write_node_keeping_parsed(VeskMemoryNode node) {
  auto shared = std::make_shared<const VeskMemoryNode>(std::move(node));
  return write_node_row(*shared, &shared);
}

namespace store_rows {

bool text_may_hold_note(std::string_view bytes) {
  return bytes.find("mcp:") != std::string_view::npos ||
         bytes.find("\\u") != std::string_view::npos;
}

bool may_hold_note(velmiros::base::Statement& stmt, int column) {
  using velmiros::base::ColumnType;
  switch (stmt.column_type(column)) {
    case ColumnType::Null:
      return true;  // instr() of nothing is nothing, not 0
    case ColumnType::Text:
      return text_may_hold_note(stmt.column_text_view(column));
    case ColumnType::Blob:
      return text_may_hold_note(stmt.column_blob_view(column));
    default:
      return false;  // another kind's 0 (a number's text holds neither)
  }
}

}  // namespace store_rows

namespace {

using velmiros::base::ColumnType;

// kLookedUp's columns as the statement that selected them first holds them, by their places:
// 0 the rowid, 1 the kind, 2 the time, 3 to 6 the project, mission, feature and conversation.
struct LookedUpColumns {
  velmiros::base::Statement& stmt;
  std::int64_t rowid() const { return stmt.column_int64(0); }
  bool may_hold_note() const { return store_rows::may_hold_note(stmt, 7); }
  bool null(int column) const { return stmt.column_type(column) == ColumnType::Null; }
  std::optional<std::string_view> text(int column) const {
    if (stmt.column_type(column) != ColumnType::Text) return std::nullopt;
    return stmt.column_text_view(column);
  }
  std::optional<std::int64_t> time() const {
    if (stmt.column_type(2) != ColumnType::Integer) return std::nullopt;
    return stmt.column_int64(2);
  }
};

// The same columns as a listed row keeps them. The rows were listed by their kind: each
// holds it as a text.
struct ListedColumns {
  const GraphMemoryStore::ListedRow& row;
  std::string_view kind;
  using Cell = GraphMemoryStore::ListedRow::Cell;
  const Cell& cell(int column) const {
    switch (column) {
      case 3:
        return row.project_id;
      case 4:
        return row.mission_id;
      case 5:
        return row.feature_id;
      default:
        return row.conversation_id;
    }
  }
  std::int64_t rowid() const { return row.rowid; }
  bool may_hold_note() const { return row.may_hold_note; }
  bool null(int column) const {
    return column != 1 && cell(column).cell_class == Cell::Class::null;
  }
  std::optional<std::string_view> text(int column) const {
    if (column == 1) return kind;
    if (cell(column).cell_class != Cell::Class::text) return std::nullopt;
    return cell(column).text;
  }
  std::optional<std::int64_t> time() const { return row.timestamp; }
};

// The same columns as the store's own write of `row` left them in the row `rowid`, with whether
// its text may hold a note's tag.
struct WrittenColumns {
  std::int64_t rowid_;
  const store_rows::NodeRow& row;
  bool may_hold_note_;
  const std::optional<std::string>& cell(int column) const {
    switch (column) {
      case 3:
        return row.project_id;
      case 4:
        return row.mission_id;
      case 5:
        return row.feature_id;
      default:
        return row.conversation_id;
    }
  }
  std::int64_t rowid() const { return rowid_; }
  bool may_hold_note() const { return may_hold_note_; }
  bool null(int column) const { return column != 1 && !cell(column); }
  std::optional<std::string_view> text(int column) const {
    if (column == 1) return row.kind;
    if (!cell(column)) return std::nullopt;
    return *cell(column);
  }
  std::optional<std::int64_t> time() const { return row.timestamp; }
};

}  // namespace

template <typename Columns>
GraphMemoryStore::StoredRow GraphMemoryStore::stored_row_of(const Columns& columns,
                                                            const store_rows::NodeRow& row) {
  StoredRow stored{.was_stored = true, .rowid = columns.rowid()};
  // A stored semantic node whose text may hold a note's tag (written out or escaped): its
  // rewrite may change the notes.
  stored.may_hold_note = columns.may_hold_note();
  // The same stored value: the same class of cell (a text stored as a number is rewritten).
  const auto same_text = [&](int column, const std::optional<std::string>& value) {
    if (!value) return columns.null(column);
    const auto text = columns.text(column);
    return text && *text == *value;
  };
  if (same_text(1, row.kind) && same_text(3, row.project_id) && same_text(4, row.mission_id) &&
      same_text(5, row.feature_id) && same_text(6, row.conversation_id)) {
    const auto time = columns.time();
    const bool same_time = time && *time == row.timestamp;
    stored.kept = same_time ? StoredRow::Kept::all : StoredRow::Kept::all_but_time;
  }
  return stored;
}

GraphMemoryStore::StoredRow GraphMemoryStore::stored_row(velmiros::base::Statement& stmt,
                                                         const store_rows::NodeRow& row) {
  return stored_row_of(LookedUpColumns{stmt}, row);
}

GraphMemoryStore::StoredRow GraphMemoryStore::stored_row(const ListedNodes& listed,
                                                         std::size_t index,
                                                         const store_rows::NodeRow& row) {
  return stored_row_of(ListedColumns{listed.rows[index], listed.kind}, row);
}

StoreResult<void> GraphMemoryStore::write_node_row(const VeskMemoryNode& node,
                                                   std::shared_ptr<const VeskMemoryNode>* keep) {
  using namespace store_rows;
  if (auto refused = unstorable(node)) return std::unexpected(std::move(*refused));
  bool direct = false;
  const NodeRow row = node_row(node, direct);
  AccountedWrite accounted(*this);
  StoredRow stored;
  {
    static const std::string sql =
        "SELECT " + std::string(kLookedUp) + " FROM vesk_graph_nodes WHERE id = ?1";
    auto stmt = prepare(db_, sql, {text(row.id)});
    if (!stmt) return std::unexpected(stmt.error());
    auto found = stmt->step();
    if (!found) return std::unexpected(StoreError::sqlite(found.error()));
    if (*found) stored = stored_row(*stmt, row);
  }
  return put_node_row(node, row, direct, stored, accounted, keep);
}

namespace {

// The digits of a whole number written at `at` of `text`, and where they end.
std::optional<std::pair<std::uint64_t, std::size_t>> number_at(std::string_view text,
                                                               std::size_t at) {
  std::uint64_t value = 0;
  const auto read = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (read.ec != std::errc() || read.ptr == text.data() + at) return std::nullopt;
  return std::pair{value, static_cast<std::size_t>(read.ptr - text.data())};
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

// The writer's text of `counted`, made from `payload`, its text of `fact` (the same fact before
// the count): the two numbers of the count are all that differ, in the members the writer puts
// one after the other inside the node's kind. Their first place in the text is theirs: no member
// written before them holds an object, and a text never holds a quote that is not escaped.
// Nothing when the text does not hold them so, with the numbers of `fact`.
std::optional<std::string> recounted_payload(std::string_view payload, const SemanticNode& fact,
                                             const SemanticNode& counted) {
  constexpr std::string_view kAt = R"(,"last_referenced_at":)";
  constexpr std::string_view kCount = R"(,"reference_count":)";
  const auto at_key = payload.find(kAt);
  if (at_key == std::string_view::npos) return std::nullopt;
  const auto at = number_at(payload, at_key + kAt.size());
  if (!at || at->first != fact.last_referenced_at ||
      payload.substr(at->second, kCount.size()) != kCount) {
    return std::nullopt;
  }
  const auto count = number_at(payload, at->second + kCount.size());
  if (!count || count->first != fact.reference_count || count->second >= payload.size() ||
      payload[count->second] != ',') {
    return std::nullopt;
  }
  std::string out;
  out.reserve(payload.size() + 16);
  out.append(payload.substr(0, at_key + kAt.size()));
  append_number(out, counted.last_referenced_at);
  out.append(kCount);
  append_number(out, counted.reference_count);
  out.append(payload.substr(count->second));
  return out;
}

// The writer's text of `now`, made from `payload`, its text of `listed`, when `now` is `listed`
// with only its persona's evolution cycle and time changed (what each turn's persona pass
// changes while the turn moves no axis): the two members the writer puts one after the other
// inside the node's kind. Their first place in the text is theirs: what the writer puts before
// them inside the kind holds them only as a text (escaped) or as a score (not a whole number).
// Nothing in any other case.
std::optional<std::string> evolved_payload(std::string_view payload, const VeskMemoryNode& listed,
                                           VeskMemoryNode& now) {
  const auto* before = std::get_if<PersonaNode>(&listed.node_type);
  auto* after = std::get_if<PersonaNode>(&now.node_type);
  if (!before || !after) return std::nullopt;
  {
    // `now` compared with the two members put back as listed, then given its own again.
    const auto cycle = std::exchange(after->evolution_cycle, before->evolution_cycle);
    auto time = std::exchange(after->last_evolved, before->last_evolved);
    const bool same = now == listed;
    after->evolution_cycle = cycle;
    after->last_evolved = std::move(time);
    if (!same) return std::nullopt;
  }
  constexpr std::string_view kCycle = R"(,"evolution_cycle":)";
  constexpr std::string_view kTime = R"(,"last_evolved":)";
  std::string old_time;
  std::string new_time;
  if (!append_compact_string(old_time, before->last_evolved) ||
      !append_compact_string(new_time, after->last_evolved)) {
    return std::nullopt;
  }
  const auto cycle_key = payload.find(kCycle);
  if (cycle_key == std::string_view::npos) return std::nullopt;
  const auto cycle = number_at(payload, cycle_key + kCycle.size());
  if (!cycle || cycle->first != before->evolution_cycle ||
      payload.substr(cycle->second, kTime.size()) != kTime) {
    return std::nullopt;
  }
  const auto time_at = cycle->second + kTime.size();
  const auto time_end = time_at + old_time.size();
  if (payload.substr(time_at, old_time.size()) != old_time || time_end >= payload.size() ||
      payload[time_end] != ',') {
    return std::nullopt;
  }
  std::string out;
  out.reserve(payload.size() + new_time.size() + 16);
  out.append(payload.substr(0, cycle_key + kCycle.size()));
  append_number(out, after->evolution_cycle);
  out.append(kTime);
  out.append(new_time);
  out.append(payload.substr(time_end));
  return out;
}

}  // namespace

StoreResult<void> GraphMemoryStore::rewrite_listed_node(ListedNodes listed, std::size_t index,
                                                        VeskMemoryNode node) {
  using namespace store_rows;
  // The row is as listed while the write transaction it was read in is open and nothing was
  // changed on the connection since; no other connection writes meanwhile.
  const bool as_listed = listed.in_write_transaction && index < listed.rows.size() &&
                         index < listed.nodes.size() && listed.nodes[index] &&
                         listed.nodes[index]->id == node.id &&
                         sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE &&
                         transaction_ends_.count() == listed.transaction_ends &&
                         sqlite3_total_changes64(db_.handle()) == listed.changes;
  if (!as_listed) return write_node_keeping_parsed(std::move(node));
  if (auto refused = unstorable(node)) return std::unexpected(std::move(*refused));
  // A stored text that is the writer's own text of the listed node may need only the numbers
  // of an evolution changed.
  std::optional<std::string> evolved;
  if (const auto& written = listed.rows[index].written_payload; !written.empty()) {
    evolved = evolved_payload(written, *listed.nodes[index], node);
  }
  auto shared = std::make_shared<const VeskMemoryNode>(std::move(node));
  bool direct = evolved.has_value();
  const NodeRow row =
      evolved ? node_row_with_payload(*shared, std::move(*evolved)) : node_row(*shared, direct);
  AccountedWrite accounted(*this);
  // The look-up by id finds the listed row exactly when its id cell holds the id's text.
  StoredRow stored;
  if (listed.rows[index].id_is_node_id) {
    stored = stored_row(listed, index, row);
  } else {
    static const std::string sql =
        "SELECT " + std::string(kLookedUp) + " FROM vesk_graph_nodes WHERE id = ?1";
    auto stmt = prepare(db_, sql, {text(row.id)});
    if (!stmt) return std::unexpected(stmt.error());
    auto looked_up = stmt->step();
    if (!looked_up) return std::unexpected(StoreError::sqlite(looked_up.error()));
    if (*looked_up) stored = stored_row(*stmt, row);
  }
  // The kept listing takes the node's new row when the row written is the listed one with the
  // same cells, the node kept parsed as its text reads.
  const bool relist = listed.rows[index].id_is_node_id && direct &&
                      stored.kept != StoredRow::Kept::nothing && transaction_keeps_reads();
  auto node_kept = relist ? shared : nullptr;
  VELMIROS_TRY_STATUS(put_node_row(*shared, row, direct, stored, accounted, &shared));
  if (relist) keep_rewritten_listing(std::move(listed), index, std::move(node_kept), row);
  return {};
}

void GraphMemoryStore::keep_rewritten_listing(ListedNodes listed, std::size_t index,
                                              std::shared_ptr<const VeskMemoryNode> node,
                                              const store_rows::NodeRow& row) {
  kept_listing_.reset();
  const auto version = data_version();
  if (!version) return;
  // The rows come newest first, those of one second in the index's own order: the row's new
  // place (before the first other row older than it) is known while every other row's time is
  // a whole number other than its own.
  std::size_t place = 0;
  bool placed = false;
  for (std::size_t i = 0; i < listed.rows.size(); ++i) {
    if (i == index) continue;
    const auto& time = listed.rows[i].timestamp;
    if (!time || *time == row.timestamp) return;
    if (!placed && *time < row.timestamp) placed = true;
    if (!placed) ++place;
  }
  ListedRow& moved = listed.rows[index];
  moved.timestamp = row.timestamp;
  moved.written_payload = row.payload;
  moved.may_hold_note = listed.kind == "semantic" && store_rows::text_may_hold_note(row.payload);
  listed.nodes[index] = std::move(node);
  // The listing itself, its row moved from `index` to `place` (the others keep their order).
  const auto move_to_place = [&](auto& list) {
    const auto at = list.begin();
    const auto from = static_cast<std::ptrdiff_t>(index);
    const auto to = static_cast<std::ptrdiff_t>(place);
    if (to < from) {
      std::rotate(at + to, at + from, at + from + 1);
    } else if (to > from) {
      std::rotate(at + from, at + from + 1, at + to + 1);
    }
  };
  move_to_place(listed.nodes);
  move_to_place(listed.rows);
  listed.in_write_transaction = true;
  listed.transaction_ends = transaction_ends_.count();
  listed.changes = sqlite3_total_changes64(db_.handle());
  kept_listing_ = KeptListing{.listed = std::move(listed),
                              .transaction_ends = transaction_ends_.count(),
                              .changes = sqlite3_total_changes64(db_.handle()),
                              .version = *version};
}

StoreResult<void> GraphMemoryStore::write_new_node(const VeskMemoryNode& node) {
  using namespace store_rows;
  if (auto refused = unstorable(node)) return std::unexpected(std::move(*refused));
  bool direct = false;
  const NodeRow row = node_row(node, direct);
  AccountedWrite accounted(*this);
  // The row the upsert would insert; a row already there is left to the write that looks it
  // up first.
  VELMIROS_TRY_STATUS(run(db_,
                          "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp, "
                          "project_id, mission_id, feature_id, conversation_id)\nVALUES (?1, ?2, "
                          "?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO NOTHING",
                          node_row_bindings(row)));
  if (db_.changes() == 0) return write_node_row(node, nullptr);
  StoredRow inserted{.was_stored = false, .rowid = db_.last_insert_rowid(), .inserted = true};
  // Kept as the node of the text written, which the agent's graph index reads right after a
  // turn's writes: a copy costs less than parsing the text again.
  std::shared_ptr<const VeskMemoryNode> kept;
  if (direct) kept = std::make_shared<const VeskMemoryNode>(node);
  return put_node_row(node, row, direct, inserted, accounted, direct ? &kept : nullptr);
}

bool GraphMemoryStore::counted_fact_holds(const Uuid& id) {
  return counted_fact_ && counted_fact_->id == id &&
         sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE && transaction_keeps_reads() &&
         transaction_ends_.count() == counted_fact_->transaction_ends &&
         sqlite3_total_changes64(db_.handle()) == counted_fact_->changes &&
         data_version() == counted_fact_->version;
}

StoreResult<void> GraphMemoryStore::count_fact_reference(const Uuid& id, std::uint64_t at) {
  using namespace store_rows;
  // The stored row read once, for the fact and for its write.
  AccountedWrite accounted(*this);
  std::shared_ptr<const VeskMemoryNode> counted;
  NodeRow row;
  bool direct = false;
  bool recounted_text = false;
  StoredRow stored;
  // The fact, its text and the text's numbers of the row it is stored in, now counted.
  const auto count = [&](const VeskMemoryNode& read, std::string_view payload,
                         bool written) -> StoreResult<void> {
    VeskMemoryNode node = read;
    auto& fact = std::get<SemanticNode>(node.node_type);
    if (fact.reference_count != UINT32_MAX) ++fact.reference_count;
    fact.last_referenced_at = at;
    if (auto refused = unstorable(node)) return std::unexpected(std::move(*refused));
    // A stored text that is the writer's own text of the fact needs only its numbers changed.
    std::optional<std::string> recounted;
    if (written)
      recounted = recounted_payload(payload, std::get<SemanticNode>(read.node_type), fact);
    if (recounted) {
      row = node_row_with_payload(node, std::move(*recounted));
      direct = true;
      recounted_text = true;
    } else {
      row = node_row(node, direct);
    }
    counted = std::make_shared<const VeskMemoryNode>(std::move(node));
    return {};
  };
  if (counted_fact_holds(id)) {
    // The row as the store's last count of the fact left it.
    const auto last = std::move(*counted_fact_);
    counted_fact_.reset();
    VELMIROS_TRY_STATUS(count(*last.node, last.row->payload, true));
    stored = stored_row_of(WrittenColumns{last.rowid, *last.row, last.may_hold_note}, row);
  } else {
    counted_fact_.reset();
    static const std::string sql =
        "SELECT " + std::string(kLookedUp) + ", payload FROM vesk_graph_nodes WHERE id = ?1";
    auto stmt = prepare(db_, sql, {text(velmiros::base::UuidText(id).view())});
    if (!stmt) return std::unexpected(stmt.error());
    auto found = stmt->step();
    if (!found) return std::unexpected(StoreError::sqlite(found.error()));
    // A fact removed since (folded into a duplicate) stays removed.
    if (!*found) return {};
    auto payload = text_column_view(*stmt, 8);
    if (!payload) return std::unexpected(payload.error());
    bool written = false;
    auto shared = parsed_nodes().shared_node(*payload, written);
    if (!shared) return std::unexpected(shared.error());
    if (!std::holds_alternative<SemanticNode>((**shared).node_type)) return {};
    VELMIROS_TRY_STATUS(count(**shared, *payload, written));
    stored = stored_row(*stmt, row);
  }
  // Only its numbers changed: the node read back from the text written is the one counted.
  auto node = counted;
  VELMIROS_TRY_STATUS(put_node_row(*node, row, direct, stored, accounted, &counted));
  // The next count of the fact starts from this one's row, its text the writer's own.
  if (direct && stored.was_stored && sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE &&
      transaction_keeps_reads()) {
    if (const auto version = data_version()) {
      // Digits changed in a semantic row's text make or take away no tag nor escape: they sit
      // between a key's colon and the next comma.
      const bool note = recounted_text && stored.kept != StoredRow::Kept::nothing
                            ? stored.may_hold_note
                            : text_may_hold_note(row.payload);
      counted_fact_ = CountedFact{.id = id,
                                  .rowid = stored.rowid,
                                  .row = std::make_shared<const NodeRow>(std::move(row)),
                                  .node = std::move(node),
                                  .may_hold_note = note,
                                  .transaction_ends = transaction_ends_.count(),
                                  .changes = sqlite3_total_changes64(db_.handle()),
                                  .version = *version};
    }
  }
  return {};
}

StoreResult<void> GraphMemoryStore::put_node_row(const VeskMemoryNode& node,
                                                 const store_rows::NodeRow& row, bool direct,
                                                 const StoredRow& stored,
                                                 store_rows::AccountedWrite& accounted,
                                                 std::shared_ptr<const VeskMemoryNode>* keep) {
  using namespace store_rows;
  const bool was_stored = stored.was_stored;
  std::int64_t rowid = stored.rowid;
  const bool kind_may_change = was_stored && stored.kept == StoredRow::Kept::nothing;
  // The rewrite of a row whose kind stays, its new text read back as the node kept, may put
  // the row in its new place among its kind's kept answer once written, and a new row of the
  // kind may be put among them: asked before the write moves the kind's mark.
  std::optional<std::size_t> rewritten_kind;
  std::optional<std::size_t> new_row_kind;
  if (const auto kind = kind_position(row.kind); kind && !kind_may_change) {
    if (direct && (!was_stored || (keep && *keep)) && kept_kind_current(*kind, accounted)) {
      (was_stored ? rewritten_kind : new_row_kind) = kind;
    }
  }
  // A new episode row is put beside the newest known.
  const bool puts_newest_episode = newest_episode_ && stored.inserted && row.kind == "episode" &&
                                   accounted.newest_episode_current();
  forget_kept_answers(
      {.node = &node,
       .kind = row.kind,
       .stored_rowid = was_stored ? std::optional<std::int64_t>(rowid) : std::nullopt,
       .kind_may_change = kind_may_change,
       .stored_may_hold_note = was_stored && stored.may_hold_note,
       .puts_newest_episode = puts_newest_episode});
  if (was_stored) accounted.forget_row(rowid);
  // A stored row whose kind and ids the write keeps as they are (its time too, or not) has only
  // those columns set: the indexes on the columns kept are not rewritten for the same entries.
  if (stored.inserted) {
    // Its row is written already.
  } else if (stored.kept == StoredRow::Kept::all) {
    VELMIROS_TRY_STATUS(run(db_, "UPDATE vesk_graph_nodes SET payload = ?2 WHERE rowid = ?1",
                            {integer(rowid), text(row.payload)}));
  } else if (stored.kept == StoredRow::Kept::all_but_time) {
    VELMIROS_TRY_STATUS(
        run(db_, "UPDATE vesk_graph_nodes SET payload = ?2, timestamp = ?3 WHERE rowid = ?1",
            {integer(rowid), text(row.payload), integer(row.timestamp)}));
  } else {
    // An upsert, not a replacement: replacing the row would first delete it, and the delete
    // cascades to every edge into the node and to an episode's trajectory rows.
    VELMIROS_TRY_STATUS(run(db_,
                            "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp, "
                            "project_id, mission_id, feature_id, conversation_id)\nVALUES (?1, "
                            "?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET node_type "
                            "= excluded.node_type, payload = excluded.payload, timestamp = "
                            "excluded.timestamp, project_id = excluded.project_id, mission_id = "
                            "excluded.mission_id, feature_id = excluded.feature_id, "
                            "conversation_id = excluded.conversation_id",
                            node_row_bindings(row)));
  }
  if (rewritten_kind) keep_rewritten_kind(*rewritten_kind, rowid, *keep, row);
  // A new row's rowid was nobody's: nothing can be kept for it, forgotten all the same.
  if (!was_stored) {
    if (!stored.inserted) rowid = db_.last_insert_rowid();
    accounted.forget_row(rowid);
  }
  if (new_row_kind) {
    keep_new_row_of_kind(*new_row_kind, rowid, node, keep, row);
  }
  if (puts_newest_episode && newest_episode_) put_newest_episode(node.id, row.timestamp, rowid);
  for (const auto& edge : node.edges) {
    VELMIROS_TRY_STATUS(insert_edge(node.id, edge.target_id, edge.label));
  }
  if (deferred_ && !db_.in_transaction()) {
    // The transaction the rows were deferred in has ended (SQLite rolls one back on some
    // errors): its node rows went with it, and this write stands on its own.
    deferred_.reset();
  }
  if (deferred_) {
    deferred_->add(search_rows_of(node, row, rowid, was_stored));
  } else {
    refresh_search_rows(db_, node, row, was_stored);
  }
  // The text written straight from such a node reads back to it (the text the JSON library
  // writes for what the direct writer leaves to it may not).
  if (keep && direct) parsed_nodes().keep(row.payload, std::move(*keep));
  return {};
}

bool GraphMemoryStore::kept_kind_current(std::size_t kind,
                                         const store_rows::AccountedWrite& accounted) {
  if (!kept_kinds_[kind] || !accounted.notes_current()) return false;
  // As mark_of: nothing is kept inside a transaction whose end the store is not told of.
  if (!transaction_keeps_reads() && db_.in_transaction()) return false;
  const auto& mark = kept_kinds_[kind]->mark;
  return mark.store == serial_ && mark.tagged_writes == kind_writes_[kind] &&
         mark.other_changes == other_changes_ && data_version() == mark.data_version;
}

void GraphMemoryStore::keep_rewritten_kind(std::size_t kind, std::int64_t rowid,
                                           std::shared_ptr<const VeskMemoryNode> node,
                                           const store_rows::NodeRow& row) {
  auto kept = std::exchange(kept_kinds_[kind], std::nullopt);
  // A full answer may have left out rows that the rewritten one's new place lets in.
  if (!kept || kept->limit < 0 || kept->nodes.size() >= static_cast<std::size_t>(kept->limit)) {
    return;
  }
  const auto found = std::find(kept->rowids.begin(), kept->rowids.end(), rowid);
  if (found == kept->rowids.end()) {
    // Not in the answer, which is not full: the row was out of the window, and stays out.
    if (row.timestamp >= kept->since) return;
  } else {
    const auto index = static_cast<std::size_t>(found - kept->rowids.begin());
    if (kept->times[index] == row.timestamp) {
      // Its place in the index stays.
      kept->nodes[index] = std::move(node);
      kept->payloads[index] = row.payload;
    } else {
      const auto at = [](auto& cells, std::size_t i) { return cells.begin() + i; };
      kept->nodes.erase(at(kept->nodes, index));
      kept->times.erase(at(kept->times, index));
      kept->rowids.erase(at(kept->rowids, index));
      kept->payloads.erase(at(kept->payloads, index));
      if (row.timestamp >= kept->since) {
        // The rows come newest first, those of one second in the index's own order: the row's
        // new place is known while no other row has its time.
        if (std::find(kept->times.begin(), kept->times.end(), row.timestamp) != kept->times.end()) {
          return;
        }
        std::size_t place = 0;
        while (place < kept->times.size() && kept->times[place] > row.timestamp) ++place;
        kept->nodes.insert(at(kept->nodes, place), std::move(node));
        kept->times.insert(at(kept->times, place), row.timestamp);
        kept->rowids.insert(at(kept->rowids, place), rowid);
        kept->payloads.insert(at(kept->payloads, place), row.payload);
      }
    }
  }
  kept->mark.tagged_writes = kind_writes_[kind];
  kept_kinds_[kind] = std::move(kept);
}

void GraphMemoryStore::keep_new_row_of_kind(std::size_t kind, std::int64_t rowid,
                                            const VeskMemoryNode& node,
                                            const std::shared_ptr<const VeskMemoryNode>* keep,
                                            const store_rows::NodeRow& row) {
  auto kept = std::exchange(kept_kinds_[kind], std::nullopt);
  if (!kept) return;
  // Older than the window: the answer stays as it is.
  if (row.timestamp >= kept->since) {
    // The rows come newest first, those of one second in the order of their rowids (the kind's
    // index holds them so).
    std::size_t place = 0;
    while (place < kept->times.size() &&
           (kept->times[place] > row.timestamp ||
            (kept->times[place] == row.timestamp && kept->rowids[place] < rowid))) {
      ++place;
    }
    const auto limit = kept->limit < 0 ? SIZE_MAX : static_cast<std::size_t>(kept->limit);
    if (place < limit) {
      const auto at = [place](auto& cells) { return cells.begin() + place; };
      kept->nodes.insert(at(kept->nodes),
                         keep && *keep ? *keep : std::make_shared<const VeskMemoryNode>(node));
      kept->times.insert(at(kept->times), row.timestamp);
      kept->rowids.insert(at(kept->rowids), rowid);
      kept->payloads.insert(at(kept->payloads), row.payload);
      if (kept->nodes.size() > limit) {
        kept->nodes.pop_back();
        kept->times.pop_back();
        kept->rowids.pop_back();
        kept->payloads.pop_back();
      }
      // An answer of many rows is not kept (the read of the kind does not keep one either).
      if (kept->nodes.size() >= store_rows::kRowsWorthTheirIds) return;
    }
  }
  kept->mark.tagged_writes = kind_writes_[kind];
  kept_kinds_[kind] = std::move(kept);
}

void GraphMemoryStore::put_newest_episode(const std::optional<Uuid>& id, std::int64_t timestamp,
                                          std::int64_t rowid) {
  auto& newest = *newest_episode_;
  if (sqlite3_txn_state(db_.handle(), "main") != SQLITE_TXN_WRITE || !transaction_keeps_reads() ||
      transaction_ends_.count() != newest.transaction_ends) {
    newest_episode_.reset();
    return;
  }
  if (timestamp < newest.since) return;
  // The read walks the kind's index by time, newest first, and an equal time in rowid order:
  // an episode of the same second as the newest comes after it.
  if (newest.row && timestamp <= newest.row->timestamp) {
    if (timestamp < newest.row->timestamp || rowid > newest.row->rowid) return;
    newest_episode_.reset();
    return;
  }
  newest.row = NewestEpisode::Row{.id = id, .timestamp = timestamp, .rowid = rowid};
}

void GraphMemoryStore::defer_search_rows() {
  if (!deferred_) deferred_ = std::make_shared<store_rows::DeferredSearchRows>();
}

void GraphMemoryStore::make_deferred_search_rows() {
  make_deferred(&store_rows::DeferredSearchRows::make);
}

void GraphMemoryStore::make_deferred_failure_rows() {
  make_deferred(&store_rows::DeferredSearchRows::make_failures);
}

void GraphMemoryStore::make_deferred(
    void (store_rows::DeferredSearchRows::*make)(velmiros::base::Database&)) {
  if (!deferred_ || deferred_->empty()) return;
  const store_rows::AccountedWrite accounted(*this);
  if (db_.in_transaction()) {
    const auto before = sqlite3_total_changes64(db_.handle());
    ((*deferred_).*make)(db_);
    deferred_rows_changes_ += sqlite3_total_changes64(db_.handle()) - before;
  } else {
    deferred_.reset();
  }
}

void GraphMemoryStore::drop_deferred_search_rows() {
  deferred_.reset();
}

void GraphMemoryStore::keep_reads_in_transaction() {
  keeps_in_transaction_ = db_.in_transaction();
}

void GraphMemoryStore::rolled_back() {
  keeps_in_transaction_ = false;
  deferred_.reset();
  // Nothing read inside the transaction is kept, notes included.
  forget_kept_answers(RowsWritten::any());
}

void GraphMemoryStore::forget_kept_answers(const RowsWritten& written) {
  if (written.any_rows) {
    newest_episode_.reset();
    kept_listing_.reset();
    counted_fact_.reset();
    if (parsed_) parsed_->forget_rows();
    // Every mark moves. The answers kept against one are let go by the read that finds it
    // moved: this runs inside such reads too (a transaction found rolled back), which must
    // not lose the answer they are looking at.
    ++other_changes_;
    // Rows changed wholesale may not all have passed the row hook (a table emptied at once, a
    // restore, an import).
    if (!written.rows_hooked) ++resets_;
    return;
  }
  const VeskMemoryNode& node = *written.node;
  // The marks of what the node is, or was (a stored semantic text that may hold a tag).
  if (std::holds_alternative<FailureNode>(node.node_type)) ++failure_writes_;
  if (kept_goal_ && kept_goal_->id == node.id) ++kept_goal_writes_;
  if (const auto* episode = std::get_if<EpisodicNode>(&node.node_type);
      episode && !episode->conversation_id.empty()) {
    ++named_episode_writes_;
  }
  if (const auto* fact = std::get_if<SemanticNode>(&node.node_type)) {
    if (std::ranges::any_of(fact->tags,
                            [](const std::string& tag) { return tag.starts_with("mcp:"); })) {
      ++tagged_writes_;
    }
  }
  if (written.stored_may_hold_note) ++tagged_writes_;
  // A kind's kept answer goes with a write of that kind, every kind's with one that may change
  // a stored row's kind.
  if (written.kind_may_change) {
    for (auto& writes : kind_writes_) ++writes;
  } else if (const auto kind = store_rows::kind_position(written.kind)) {
    ++kind_writes_[*kind];
  }
  // Any other write of an episode (or of a row whose kind it may change) leaves the newest to
  // be read again.
  if (newest_episode_ && !written.puts_newest_episode &&
      (written.kind == "episode" || written.kind_may_change)) {
    newest_episode_.reset();
  }
  // A row of the listed kind written, or a row whose kind the write may have changed: the kept
  // listing is read again (a rewrite of one of its nodes keeps it anew).
  if (kept_listing_ && (written.kind == kept_listing_->listed.kind || written.kind_may_change)) {
    kept_listing_.reset();
  }
  // The counted fact's row written: its next count reads it again. A new row's rowid is no
  // stored row's.
  if (counted_fact_ && (node.id == counted_fact_->id ||
                        (written.stored_rowid && *written.stored_rowid == counted_fact_->rowid))) {
    counted_fact_.reset();
  }
}

bool GraphMemoryStore::transaction_keeps_reads() {
  if (!keeps_in_transaction_) return false;
  if (db_.in_transaction()) return true;
  rolled_back();
  return false;
}

velmiros::base::SqliteResult<void> GraphMemoryStore::commit() {
  keeps_in_transaction_ = false;
  const store_rows::AccountedWrite accounted(*this);
  if (auto rows = std::move(deferred_); rows && db_.in_transaction()) rows->make(db_);
  // The full-text rows just made are accounted writes; the newest episode is looked at again in
  // case anything on the way let it go.
  const bool newest_current = accounted.newest_episode_current() && newest_episode_ &&
                              sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE &&
                              transaction_ends_.count() == newest_episode_->transaction_ends;
  const bool listing_current = accounted.listing_current() && kept_listing_ &&
                               sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE &&
                               transaction_ends_.count() == kept_listing_->transaction_ends;
  const bool counted_current = accounted.counted_fact_current() && counted_fact_ &&
                               sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE &&
                               transaction_ends_.count() == counted_fact_->transaction_ends;
  auto done = db_.exec("COMMIT");
  // What the transaction wrote is the file's now: the newest episode and the kept listing stay
  // known past its end.
  if (done && newest_current && newest_episode_ && !db_.in_transaction()) {
    newest_episode_->transaction_ends = transaction_ends_.count();
  }
  if (done && listing_current && kept_listing_ && !db_.in_transaction()) {
    kept_listing_->transaction_ends = transaction_ends_.count();
  }
  if (done && counted_current && counted_fact_ && !db_.in_transaction()) {
    counted_fact_->transaction_ends = transaction_ends_.count();
  }
  return done;
}

namespace store_rows {

void DeferredSearchRows::put(Rows& rows, SearchRow row) {
  const auto [at, added] = rows.at.try_emplace(row.node_id, rows.list.size());
  if (added) {
    rows.list.push_back(std::move(row));
    return;
  }
  SearchRow& earlier = rows.list[at->second];
  // Whatever the node held before its first write here is still to be replaced.
  row.may_have_row = earlier.may_have_row;
  earlier = std::move(row);
}

void DeferredSearchRows::add(NodeSearchRows rows) {
  if (rows.failure) put(failures_, std::move(*rows.failure));
  put(nodes_, std::move(rows.node));
}

void DeferredSearchRows::make(velmiros::base::Database& db) {
  make_rows(db, nodes_, make_node_search_row);
  make_rows(db, failures_, make_failure_search_row);
}

void DeferredSearchRows::make_failures(velmiros::base::Database& db) {
  make_rows(db, failures_, make_failure_search_row);
}

void DeferredSearchRows::make_rows(velmiros::base::Database& db, Rows& rows,
                                   void (*make_row)(velmiros::base::Database&, const SearchRow&,
                                                    std::optional<std::int64_t>)) {
  const auto by_rowid = [](const SearchRow& a, const SearchRow& b) { return a.rowid < b.rowid; };
  std::stable_sort(rows.list.begin(), rows.list.end(), by_rowid);
  // A node deleted since its write took its rows with it (the delete trigger), as it would
  // have taken the rows made at once. The rowid read here is the one the rows go under.
  const auto stored = [&](const SearchRow& row) -> std::optional<std::int64_t> {
    auto stmt =
        prepare(db, "SELECT rowid FROM vesk_graph_nodes WHERE id = ?1", {text(row.node_id)});
    if (!stmt) return std::nullopt;
    auto found = stmt->step();
    if (!found || !*found) return std::nullopt;
    return stmt->column_int64(0);
  };
  for (const auto& row : rows.list) {
    if (auto rowid = stored(row)) make_row(db, row, *rowid);
  }
  rows = {};
}

}  // namespace store_rows

StoreResult<void> GraphMemoryStore::insert_edge(const Uuid& from, const Uuid& to,
                                                std::string_view label, float weight,
                                                const std::optional<std::string>& metadata) {
  using namespace store_rows;
  const AccountedWrite accounted(*this);
  return insert_else_replace(
      db_,
      "INSERT INTO vesk_graph_edges (from_id, to_id, label, weight, metadata)\nVALUES (?1, ?2, "
      "?3, ?4, ?5) ON CONFLICT(from_id, to_id, label) DO NOTHING",
      "INSERT OR REPLACE INTO vesk_graph_edges (from_id, to_id, label, weight, "
      "metadata)\nVALUES (?1, ?2, ?3, ?4, ?5)",
      {text(velmiros::base::UuidText(from).view()), text(velmiros::base::UuidText(to).view()),
       text(label), real(static_cast<double>(weight)), optional_text(metadata)});
}

StoreResult<bool> GraphMemoryStore::node_exists(std::string_view id_text) {
  auto stmt = store_rows::prepare(db_, "SELECT 1 FROM vesk_graph_nodes WHERE id = ?1",
                                  {store_rows::text(id_text)});
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  return *row;
}

StoreResult<bool> GraphMemoryStore::node_exists(const Uuid& id) {
  return node_exists(velmiros::base::UuidText(id).view());
}

StoreResult<void> GraphMemoryStore::insert_graph_edge_checked(const Uuid& from, const Uuid& to,
                                                              std::string_view label) {
  VELMIROS_TRY(bool source, node_exists(from));
  if (!source)
    return std::unexpected(StoreError::not_found(
        "insert_graph_edge_checked: missing source node row " + velmiros::base::to_string(from)));
  VELMIROS_TRY(bool target, node_exists(to));
  if (!target)
    return std::unexpected(StoreError::not_found(
        "insert_graph_edge_checked: missing target node row " + velmiros::base::to_string(to)));
  return insert_edge(from, to, label);
}

StoreResult<void> GraphMemoryStore::insert_graph_edge_from_written(const Uuid& written,
                                                                   const Uuid& to,
                                                                   std::string_view label) {
  // Outside a transaction another connection may have removed the node since its write.
  if (!db_.in_transaction()) return insert_graph_edge_checked(written, to, label);
  const auto missing_target = [&] {
    return std::unexpected(StoreError::not_found(
        "insert_graph_edge_checked: missing target node row " + velmiros::base::to_string(to)));
  };
  int enforced = 0;
  if (sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_FKEY, -1, &enforced) != SQLITE_OK ||
      enforced == 0) {
    VELMIROS_TRY(bool target, node_exists(to));
    if (!target) return missing_target();
    return insert_edge(written, to, label);
  }
  // The edge's foreign keys look its ends up as it is inserted (at once: the store never defers
  // them): a missing end fails the statement alone, the transaction going on without it, and only
  // then is the target looked up for the error that names it.
  auto inserted = insert_edge(written, to, label);
  if (inserted) return inserted;
  VELMIROS_TRY(bool target, node_exists(to));
  if (!target) return missing_target();
  return inserted;
}

}  // namespace vesk::memory
