// Node reads by id, by kind and time, and an agent's runtime state.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>

#include <sqlite3.h>

#include "store/store_rows.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

using namespace store_rows;

StoreResult<std::optional<VeskMemoryNode>> GraphMemoryStore::read_node(const Uuid& id) {
  return read_first_node(db_, "SELECT payload FROM vesk_graph_nodes WHERE id = ?1",
                         {text(velmiros::base::UuidText(id).view())});
}

StoreResult<std::shared_ptr<const VeskMemoryNode>> GraphMemoryStore::read_shared_node(
    const Uuid& id) {
  auto stmt = prepare(db_, "SELECT payload FROM vesk_graph_nodes WHERE id = ?1",
                      {text(velmiros::base::UuidText(id).view())});
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  if (!*row) return std::shared_ptr<const VeskMemoryNode>();
  auto payload = text_column_view(*stmt, 0);
  if (!payload) return std::unexpected(payload.error());
  // One node looked up is no read of its own: what recall keeps is not let go for it.
  return parsed_nodes().shared_node(*payload);
}

std::shared_ptr<const VeskMemoryNode> GraphMemoryStore::parsed_node_of(
    std::string_view payload) const {
  return parsed_ ? parsed_->kept_node(payload) : nullptr;
}

store_rows::ParsedNodes& GraphMemoryStore::parsed_nodes() {
  if (!parsed_) parsed_ = std::make_shared<store_rows::ParsedNodes>();
  return *parsed_;
}

namespace {

// The statement of `pattern` (its "{}" standing for the kind) with the kind at `position` among
// the kinds written into it (kind_position gives a name's place). A kind bound as a value would be
// weighed by the planner against the episode index's own condition, and a statement whose plan
// hangs on a bound value is compiled afresh each time that value is bound; the names are fixed
// words, so writing them in changes no answer and lets the compiled statement be reused.
// Never destroyed: graph passes still running at exit keep reading them.
template <std::size_t Query>
const std::string& statement_of_kind(std::size_t position, std::string_view pattern) {
  static const auto* texts = [&] {
    const auto& kinds = EnumNames<NodeKind>::entries;
    auto* out = new std::array<std::string, kinds.size()>;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      (*out)[i] = std::string(pattern);
      (*out)[i].replace((*out)[i].find("{}"), 2, "'" + std::string(kinds[i].written) + "'");
    }
    return out;
  }();
  return (*texts)[position];
}

// The same for the kind named `kind`; nothing for a text that is not one of the kinds' names.
template <std::size_t Query>
const std::string* statement_for_kind(std::string_view kind, std::string_view pattern) {
  const auto position = kind_position(kind);
  return position ? &statement_of_kind<Query>(*position, pattern) : nullptr;
}

}  // namespace

// Recall asks for the newest episodes, facts and procedures on every turn, mostly the same
// rows as the turn before: those are parsed once, not on every turn.
StoreResult<std::vector<VeskMemoryNode>> GraphMemoryStore::query_nodes_by_type_since(
    std::string_view kind, std::int64_t since, std::int64_t limit) {
  if (const auto* sql = statement_for_kind<0>(
          kind,
          "SELECT payload FROM vesk_graph_nodes WHERE node_type = {} AND timestamp >= ?1 ORDER "
          "BY timestamp DESC LIMIT ?2")) {
    return read_nodes(db_, *sql, {integer(since), integer(limit)}, parsed_nodes());
  }
  return read_nodes(db_,
                    "SELECT payload FROM vesk_graph_nodes WHERE node_type = ?1 AND timestamp >= "
                    "?2 ORDER BY timestamp DESC LIMIT ?3",
                    {text(kind), integer(since), integer(limit)}, parsed_nodes());
}

StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>>
GraphMemoryStore::shared_nodes_by_type_since(std::string_view kind, std::int64_t since,
                                             std::int64_t limit) {
  // One of the kinds' names (those written into the kinds' statements).
  if (const auto found = kind_position(kind)) {
    const std::size_t position = *found;
    auto& kept = kept_kinds_[position];
    const auto mark = mark_of(kind_writes_[position]);
    if (kept && mark && kept->mark == *mark && kept->limit == limit && since >= kept->since &&
        (kept->times.empty() || since <= kept->times.back())) {
      // A read for the parsed nodes all the same: what they keep, and for how long, stays as
      // the reads of the rows made it.
      auto& parsed = parsed_nodes();
      for (const auto& payload : kept->payloads) parsed.asked_for(payload);
      parsed.end_read();
      return kept->nodes;
    }
    kept.reset();
    if (mark && !many_of_kind_[position]) {
      // The plain read with each row's time: the same rows in the same order.
      const auto& timed = statement_of_kind<4>(
          position,
          "SELECT payload, timestamp, rowid FROM vesk_graph_nodes WHERE node_type = {} AND "
          "timestamp >= ?1 ORDER BY timestamp DESC LIMIT ?2");
      auto stmt = prepare(db_, timed, {integer(since), integer(limit)});
      if (!stmt) return std::unexpected(stmt.error());
      KeptKind read{.mark = *mark, .since = since, .limit = limit};
      bool timed_rows = true;
      auto done = for_each_shared_node(
          *stmt, parsed_nodes(),
          [&](std::shared_ptr<const VeskMemoryNode> node, bool, std::string_view payload) {
            // Another class of time cell orders otherwise.
            timed_rows = timed_rows && stmt->column_type(1) == velmiros::base::ColumnType::Integer;
            read.nodes.push_back(std::move(node));
            if (timed_rows && read.nodes.size() < kRowsWorthTheirIds) {
              read.times.push_back(stmt->column_int64(1));
              read.rowids.push_back(stmt->column_int64(2));
              read.payloads.emplace_back(payload);
            }
          });
      if (!done) return std::unexpected(std::move(done.error()));
      // Many rows are read by their rowids next time (see shared_nodes_of_rows), not kept.
      many_of_kind_[position] = read.nodes.size() >= kRowsWorthTheirIds;
      if (!timed_rows || many_of_kind_[position]) return std::move(read.nodes);
      kept = std::move(read);
      return kept->nodes;
    }
    const auto& sql = statement_of_kind<0>(
        position,
        "SELECT payload FROM vesk_graph_nodes WHERE node_type = {} AND timestamp >= ?1 ORDER "
        "BY timestamp DESC LIMIT ?2");
    const auto& rows = statement_of_kind<2>(
        position,
        "SELECT rowid FROM vesk_graph_nodes WHERE node_type = {} AND timestamp >= ?1 ORDER "
        "BY timestamp DESC LIMIT ?2");
    auto nodes = shared_nodes_of_rows(rows, sql, {integer(since), integer(limit)}, limit);
    if (nodes) many_of_kind_[position] = nodes->size() >= kRowsWorthTheirIds;
    return nodes;
  }
  return read_shared_nodes(db_,
                           "SELECT payload FROM vesk_graph_nodes WHERE node_type = ?1 AND "
                           "timestamp >= ?2 ORDER BY timestamp DESC LIMIT ?3",
                           {text(kind), integer(since), integer(limit)}, parsed_nodes());
}

StoreResult<std::vector<VeskMemoryNode>> GraphMemoryStore::query_nodes_by_type(
    std::string_view kind) {
  if (const auto* sql = statement_for_kind<1>(
          kind,
          "SELECT payload FROM vesk_graph_nodes WHERE node_type = {} ORDER BY timestamp DESC")) {
    return read_nodes(db_, *sql, {});
  }
  return read_nodes(
      db_, "SELECT payload FROM vesk_graph_nodes WHERE node_type = ?1 ORDER BY timestamp DESC",
      {text(kind)});
}

namespace {
constexpr std::string_view kRecentEpisodes =
    "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'episode' AND timestamp >= ?1 ORDER "
    "BY timestamp DESC LIMIT ?2";
constexpr std::string_view kNewestEpisodeId =
    "SELECT id, timestamp, rowid FROM vesk_graph_nodes WHERE node_type = 'episode' AND "
    "timestamp >= ?1 ORDER BY timestamp DESC LIMIT 1";
constexpr std::string_view kRecentEpisodeRows =
    "SELECT rowid FROM vesk_graph_nodes WHERE node_type = 'episode' AND timestamp >= ?1 ORDER "
    "BY timestamp DESC LIMIT ?2";
}  // namespace

StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>>
GraphMemoryStore::shared_nodes_by_type(std::string_view kind) {
  if (const auto* sql = statement_for_kind<1>(
          kind,
          "SELECT payload FROM vesk_graph_nodes WHERE node_type = {} ORDER BY timestamp DESC")) {
    return read_shared_nodes(db_, *sql, {}, parsed_nodes());
  }
  return read_shared_nodes(
      db_, "SELECT payload FROM vesk_graph_nodes WHERE node_type = ?1 ORDER BY timestamp DESC",
      {text(kind)}, parsed_nodes());
}

namespace {

GraphMemoryStore::ListedRow::Cell listed_cell(velmiros::base::Statement& stmt, int column) {
  using Cell = GraphMemoryStore::ListedRow::Cell;
  switch (stmt.column_type(column)) {
    case velmiros::base::ColumnType::Null:
      return {};
    case velmiros::base::ColumnType::Text:
      return {Cell::Class::text, std::string(stmt.column_text_view(column))};
    default:
      return {Cell::Class::other, {}};
  }
}

// The row of a listed node `node` of kind `kind`: from column `first` on its id, rowid, time,
// project, mission, feature and conversation, the columns kLookedUp adds to them being known from
// the kind (a row matched by `node_type = <kind>` holds the kind as a text; see kLookedUp) and the
// payload in column 0.
GraphMemoryStore::ListedRow listed_row(velmiros::base::Statement& stmt, int first,
                                       const VeskMemoryNode& node, std::string_view kind) {
  GraphMemoryStore::ListedRow row;
  // A text parse_uuid reads as the node's id, without upper-case letters, is to_string's.
  if (stmt.column_type(first) == velmiros::base::ColumnType::Text) {
    const auto id = stmt.column_text_view(first);
    row.id_is_node_id =
        velmiros::base::parse_uuid(id) == node.id &&
        std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  }
  row.rowid = stmt.column_int64(first + 1);
  if (stmt.column_type(first + 2) == velmiros::base::ColumnType::Integer) {
    row.timestamp = stmt.column_int64(first + 2);
  }
  row.project_id = listed_cell(stmt, first + 3);
  row.mission_id = listed_cell(stmt, first + 4);
  row.feature_id = listed_cell(stmt, first + 5);
  row.conversation_id = listed_cell(stmt, first + 6);
  row.may_hold_note = kind == "semantic" && may_hold_note(stmt, 0);
  return row;
}

}  // namespace

StoreResult<GraphMemoryStore::ListedNodes> GraphMemoryStore::listed_nodes_by_type(
    std::string_view kind) {
  // shared_nodes_by_type's statement with more columns: the same rows in the same order.
  static const std::string pattern =
      "SELECT payload, id, rowid, timestamp, project_id, mission_id, feature_id, conversation_id "
      "FROM vesk_graph_nodes WHERE node_type = {} ORDER BY timestamp DESC";
  static const std::string bound = [] {
    auto text = pattern;
    return text.replace(text.find("{}"), 2, "?1");
  }();
  if (kept_listing_holds(kind)) {
    // Taken, not copied: the rewrite that follows a listing keeps it anew.
    ListedNodes listed = std::move(kept_listing_->listed);
    kept_listing_.reset();
    listed.transaction_ends = transaction_ends_.count();
    listed.changes = sqlite3_total_changes64(db_.handle());
    return listed;
  }
  kept_listing_.reset();
  const auto* sql = statement_for_kind<3>(kind, pattern);
  auto stmt = sql ? prepare(db_, *sql, {}) : prepare(db_, bound, {text(kind)});
  if (!stmt) return std::unexpected(stmt.error());
  auto& parsed = parsed_nodes();
  ListedNodes listed{.kind = std::string(kind)};
  auto read = for_each_shared_node(
      *stmt, parsed,
      [&](std::shared_ptr<const VeskMemoryNode> node, bool written, std::string_view payload) {
        listed.rows.push_back(listed_row(*stmt, 1, *node, kind));
        if (written) listed.rows.back().written_payload = std::string(payload);
        listed.nodes.push_back(std::move(node));
      });
  if (!read) return std::unexpected(std::move(read.error()));
  listed.in_write_transaction = sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE;
  listed.transaction_ends = transaction_ends_.count();
  listed.changes = sqlite3_total_changes64(db_.handle());
  // Only inside a write transaction whose end the store is told of, as the newest episode.
  if (listed.in_write_transaction && transaction_keeps_reads()) {
    if (const auto version = data_version()) {
      kept_listing_ = KeptListing{.listed = listed,
                                  .transaction_ends = listed.transaction_ends,
                                  .changes = listed.changes,
                                  .version = *version};
    }
  }
  return listed;
}

bool GraphMemoryStore::kept_listing_holds(std::string_view kind) {
  return kept_listing_ && kept_listing_->listed.kind == kind &&
         sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE && transaction_keeps_reads() &&
         transaction_ends_.count() == kept_listing_->transaction_ends &&
         sqlite3_total_changes64(db_.handle()) == kept_listing_->changes &&
         data_version() == kept_listing_->version;
}

StoreResult<std::vector<VeskMemoryNode>> GraphMemoryStore::recent_episodes_since(
    std::int64_t since, std::int64_t limit) {
  return read_nodes(db_, kRecentEpisodes, {integer(since), integer(limit)}, parsed_nodes());
}

StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>>
GraphMemoryStore::shared_recent_episodes_since(std::int64_t since, std::int64_t limit) {
  // A few rows are the episodes' answer of the kind's read (the same statement), kept as it is.
  if (limit >= 0 && limit < static_cast<std::int64_t>(kRowsWorthTheirIds)) {
    return shared_nodes_by_type_since("episode", since, limit);
  }
  return shared_nodes_of_rows(kRecentEpisodeRows, kRecentEpisodes, {integer(since), integer(limit)},
                              limit);
}

bool GraphMemoryStore::newest_episode_holds(std::int64_t since) {
  return newest_episode_ && since >= newest_episode_->since &&
         sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE && transaction_keeps_reads() &&
         transaction_ends_.count() == newest_episode_->transaction_ends &&
         sqlite3_total_changes64(db_.handle()) == newest_episode_->changes &&
         data_version() == newest_episode_->version;
}

StoreResult<std::optional<Uuid>> GraphMemoryStore::newest_episode_id_since(std::int64_t since) {
  // The newest at or past an earlier `since` is the newest at or past this one, if any is.
  if (newest_episode_holds(since)) {
    const auto& row = newest_episode_->row;
    if (!row || row->timestamp < since) return std::optional<Uuid>();
    return row->id;
  }
  newest_episode_.reset();
  // The same index walk as the payload read (the id is not in the index), so the same row.
  auto stmt = prepare(db_, kNewestEpisodeId, {integer(since)});
  if (!stmt) return std::unexpected(stmt.error());
  auto found = stmt->step();
  if (!found) return std::unexpected(StoreError::sqlite(found.error()));
  std::optional<NewestEpisode::Row> row;
  if (*found) {
    row.emplace();
    if (stmt->column_type(0) == velmiros::base::ColumnType::Text) {
      row->id = velmiros::base::parse_uuid(stmt->column_text_view(0));
    }
    // Another class of time cell is not kept: its order among the numbers is not this one's.
    if (stmt->column_type(1) != velmiros::base::ColumnType::Integer) {
      return row->id;
    }
    row->timestamp = stmt->column_int64(1);
    row->rowid = stmt->column_int64(2);
  }
  // Only inside a write transaction whose end the store is told of: nobody else writes the file
  // until it ends, and a rollback of what it wrote is told.
  if (sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE && transaction_keeps_reads()) {
    if (const auto version = data_version()) {
      newest_episode_ = NewestEpisode{.since = since,
                                      .row = row,
                                      .transaction_ends = transaction_ends_.count(),
                                      .changes = sqlite3_total_changes64(db_.handle()),
                                      .version = *version};
    }
  }
  if (!row) return std::optional<Uuid>();
  return row->id;
}

namespace {

// PRAGMA data_version: moves whenever another connection (or process) committed to the file.
std::optional<std::int64_t> read_data_version(velmiros::base::Database& db) {
  auto stmt = db.prepare("PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_int64(0);
}

using Seen = detail::HookedChanges;

// The node rows a record keeps before it lets go of the older half.
constexpr std::size_t kNodeChangesKept = 1 << 16;

int count_transaction_end(void* seen) {
  auto& s = *static_cast<Seen*>(seen);
  ++s.ends;
  s.position_at_end = s.first_node_change + s.node_rows.size();
  s.edge_changes_at_end = s.edge_changes;
  return 0;  // a commit goes ahead
}

void count_transaction_rollback(void* seen) {
  auto& s = *static_cast<Seen*>(seen);
  // Only a transaction that changed node or edge rows takes back what a reader may have read.
  // One that changed none is no rollback of rows: SQLite rolls back a statement compiled for a
  // schema that changed since (a table made on the connection) before it changes anything, and
  // runs it again; counted, the first run of each such statement had the graph read anew.
  if (s.first_node_change + s.node_rows.size() != s.position_at_end ||
      s.edge_changes != s.edge_changes_at_end) {
    ++s.rollbacks;
  }
  // The answer only lets a commit go ahead; a rollback hook has none to give.
  (void)count_transaction_end(seen);
}

void note_row_change(void* seen, int, const char*, const char* table, sqlite3_int64 rowid) {
  auto& s = *static_cast<Seen*>(seen);
  const std::string_view name(table);
  if (name == "vesk_graph_nodes") {
    if (s.node_rows.size() >= kNodeChangesKept) {
      const auto dropped = s.node_rows.size() / 2;
      s.node_rows.erase(s.node_rows.begin(),
                        s.node_rows.begin() + static_cast<std::ptrdiff_t>(dropped));
      s.first_node_change += dropped;
    }
    s.node_rows.push_back(rowid);
  } else if (name == "vesk_graph_edges") {
    ++s.edge_changes;
  }
}

}  // namespace

GraphMemoryStore::TransactionEnds::TransactionEnds(velmiros::base::Database& db)
    : handle_(db.handle()), ends_(std::make_unique<Seen>()) {
  if (handle_ == nullptr) return;
  sqlite3_commit_hook(handle_, count_transaction_end, ends_.get());
  sqlite3_rollback_hook(handle_, count_transaction_rollback, ends_.get());
  sqlite3_update_hook(handle_, note_row_change, ends_.get());
}

GraphMemoryStore::TransactionEnds::TransactionEnds(TransactionEnds&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), ends_(std::move(other.ends_)) {}

GraphMemoryStore::TransactionEnds& GraphMemoryStore::TransactionEnds::operator=(
    TransactionEnds&& other) noexcept {
  if (this != &other) {
    handle_ = std::exchange(other.handle_, nullptr);
    ends_ = std::move(other.ends_);
  }
  return *this;
}

GraphMemoryStore::TransactionEnds::~TransactionEnds() {
  if (handle_ == nullptr) return;
  sqlite3_commit_hook(handle_, nullptr, nullptr);
  sqlite3_rollback_hook(handle_, nullptr, nullptr);
  sqlite3_update_hook(handle_, nullptr, nullptr);
}

std::optional<GraphMemoryStore::ChangesMark> GraphMemoryStore::changes_mark() {
  const auto* seen = transaction_ends_.seen();
  if (seen == nullptr) return std::nullopt;
  const auto version = data_version();
  if (!version) return std::nullopt;
  return ChangesMark{.store = serial_,
                     .data_version = *version,
                     .rollbacks = seen->rollbacks,
                     .resets = resets_,
                     .node_position = seen->first_node_change + seen->node_rows.size(),
                     .edge_changes = seen->edge_changes,
                     .transaction_ends = seen->ends,
                     .in_transaction = db_.in_transaction(),
                     .transaction_start = seen->position_at_end};
}

std::optional<std::vector<std::int64_t>> GraphMemoryStore::changed_node_rows_since(
    const ChangesMark& mark) {
  const auto* seen = transaction_ends_.seen();
  if (seen == nullptr || mark.store != serial_ || mark.rollbacks != seen->rollbacks ||
      mark.resets != resets_ || mark.node_position < seen->first_node_change) {
    return std::nullopt;
  }
  const auto version = data_version();
  if (!version || *version != mark.data_version) return std::nullopt;
  std::vector<std::int64_t> rows;
  std::unordered_set<std::int64_t> listed;
  const auto from = mark.node_position - seen->first_node_change;
  for (std::size_t i = from; i < seen->node_rows.size(); ++i) {
    if (listed.insert(seen->node_rows[i]).second) rows.push_back(seen->node_rows[i]);
  }
  return rows;
}

bool GraphMemoryStore::edges_changed_since(const ChangesMark& mark) {
  const auto* seen = transaction_ends_.seen();
  if (seen == nullptr || mark.store != serial_ || mark.rollbacks != seen->rollbacks ||
      mark.resets != resets_) {
    return true;
  }
  const auto version = data_version();
  return !version || *version != mark.data_version || mark.edge_changes != seen->edge_changes;
}

bool GraphMemoryStore::foreign_keys_enforced() {
  auto stmt = db_.prepare("PRAGMA foreign_keys");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row && stmt->column_int64(0) == 1;
}

std::optional<std::int64_t> GraphMemoryStore::data_version() {
  const bool writing = sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE;
  const std::uint64_t ends = transaction_ends_.count();
  if (writing && version_in_transaction_ && version_in_transaction_->ends == ends) {
    return version_in_transaction_->version;
  }
  version_in_transaction_.reset();
  const auto version = read_data_version(db_);
  // Only a version read inside the write transaction holds for the rest of it.
  if (version && writing && sqlite3_txn_state(db_.handle(), "main") == SQLITE_TXN_WRITE &&
      transaction_ends_.count() == ends) {
    version_in_transaction_ = VersionInTransaction{ends, *version};
  }
  return version;
}

std::uint64_t GraphMemoryStore::next_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

std::optional<GraphMemoryStore::NotesMark> GraphMemoryStore::mark_of(std::uint64_t writes) {
  if (!transaction_keeps_reads() && db_.in_transaction()) return std::nullopt;
  const auto version = data_version();
  if (!version) return std::nullopt;
  const std::int64_t changes = sqlite3_total_changes64(db_.handle());
  if (accounted_changes_ != changes) {
    ++other_changes_;
    accounted_changes_ = changes;
  }
  return NotesMark{serial_, *version, writes, other_changes_};
}

std::optional<GraphMemoryStore::NotesMark> GraphMemoryStore::mcp_notes_mark() {
  return mark_of(tagged_writes_);
}

StoreResult<bool> GraphMemoryStore::episode_names_conversation(
    std::int64_t since, const std::function<StoreResult<bool>()>& look) {
  const auto mark = mark_of(named_episode_writes_);
  if (mark && no_named_episode_ && no_named_episode_->first == *mark &&
      since >= no_named_episode_->second) {
    return false;
  }
  no_named_episode_.reset();
  auto named = look();
  if (named && !*named && mark) no_named_episode_.emplace(*mark, since);
  return named;
}

StoreResult<std::optional<std::string>> GraphMemoryStore::session_goal_text(
    const Uuid& id, const std::function<StoreResult<std::optional<std::string>>()>& read) {
  if (kept_goal_ && kept_goal_->id == id && mark_of(kept_goal_writes_) == kept_goal_->mark) {
    return kept_goal_->text;
  }
  kept_goal_.reset();
  // Made before the read, so that a change while it reads moves it.
  const auto mark = mark_of(kept_goal_writes_);
  auto text = read();
  if (text && mark) kept_goal_ = KeptGoal{id, *mark, *text};
  return text;
}

// Recall reads the same newest rows turn after turn, and a turn changes few of them: the rowids
// come from the index alone, and only a row whose node is not kept for its rowid is read whole.
// Those kept are trusted while the file's data version (commits of other connections) and the
// connection's change count (moved past the stamp by any write but the store's accounted ones,
// which forget the node rows they change) stand as they were; otherwise they are all forgotten
// and read again. Rows are kept only from reads outside a transaction that has written, so that
// none a rollback takes back stays. A read that can answer only a few rows, or whose statement last
// answered few or left many without a kept node (many agents' graphs past the parsed nodes'
// bounds), reads the rows whole with their rowids instead, as the plain read does, keeping them for
// the next. Inside a transaction whose end the store is told of, rows are kept as well: a rollback
// forgets them all.
StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>>
GraphMemoryStore::shared_nodes_of_rows(std::string_view rowid_sql, std::string_view payload_sql,
                                       const std::vector<Binding>& bindings, std::int64_t limit) {
  const bool keeps_in_transaction = transaction_keeps_reads();
  auto& parsed = parsed_nodes();
  if (limit < static_cast<std::int64_t>(kRowsWorthTheirIds)) {
    return read_shared_nodes(db_, payload_sql, bindings, parsed);
  }
  auto& answered = parsed.rows_answered[rowid_sql.data()];
  // A statement that answered few rows last time: they are read whole, with no data version.
  const auto version =
      answered.rows < static_cast<std::size_t>(kRowsWorthTheirIds) && answered.not_kept == 0
          ? std::nullopt
          : data_version();
  if (!version) {
    auto nodes = read_shared_nodes(db_, payload_sql, bindings, parsed);
    // Rows read this way are kept for no rowid: many of them are found by rowids only after a
    // read that keeps them so.
    const std::size_t rows = nodes ? nodes->size() : 0;
    answered = {rows, rows >= static_cast<std::size_t>(kRowsWorthTheirIds) ? rows : 0};
    return nodes;
  }
  const std::int64_t changes = sqlite3_total_changes64(db_.handle());
  if (parsed.rows_stamp.data_version != *version || parsed.rows_stamp.total_changes != changes) {
    parsed.forget_rows();
    parsed.rows_stamp = {*version, changes};
  }
  const bool keep_rows =
      keeps_in_transaction || sqlite3_txn_state(db_.handle(), "main") != SQLITE_TXN_WRITE;
  const bool by_ids = answered.rows >= static_cast<std::size_t>(kRowsWorthTheirIds) &&
                      answered.not_kept * 4 <= answered.rows;
  // The rowid statement's text with the payload in front: the plain read's rows, in its order.
  std::string whole_sql;
  if (!by_ids) {
    whole_sql =
        "SELECT payload, " + std::string(rowid_sql.substr(std::string_view("SELECT ").size()));
  }
  auto stmt = prepare(db_, by_ids ? rowid_sql : std::string_view(whole_sql), bindings);
  if (!stmt) return std::unexpected(stmt.error());
  struct EndRead {
    ParsedNodes& parsed;
    ~EndRead() { parsed.end_read(); }
  } end_read{parsed};
  std::vector<std::shared_ptr<const VeskMemoryNode>> nodes;
  std::size_t not_kept = 0;
  std::optional<velmiros::base::Statement> by_rowid;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) break;
    const std::int64_t rowid = stmt->column_int64(by_ids ? 0 : 1);
    velmiros::base::Statement* source = &*stmt;
    if (by_ids) {
      if (auto kept = parsed.node_of_row(rowid)) {
        nodes.push_back(std::move(kept));
        continue;
      }
      if (!by_rowid) {
        auto prepared = db_.prepare("SELECT payload FROM vesk_graph_nodes WHERE rowid = ?1");
        if (!prepared) return std::unexpected(StoreError::sqlite(prepared.error()));
        by_rowid.emplace(std::move(*prepared));
      } else {
        by_rowid->reset();
      }
      if (auto bound = by_rowid->bind_int64(1, rowid); !bound) {
        return std::unexpected(StoreError::sqlite(bound.error()));
      }
      auto found = by_rowid->step();
      if (!found) return std::unexpected(StoreError::sqlite(found.error()));
      // The index scan and this read share the statement's snapshot: the row is there.
      if (!*found)
        return std::unexpected(StoreError::invalid_row("node row " + std::to_string(rowid) +
                                                       " went missing during a read"));
      source = &*by_rowid;
    }
    auto payload = text_column_view(*source, 0);
    if (!payload) return std::unexpected(payload.error());
    bool kept_row = false;
    auto node = parsed.shared_node_of_row(rowid, *payload, keep_rows, kept_row);
    if (!node) return std::unexpected(node.error());
    if (!kept_row) ++not_kept;
    nodes.push_back(std::move(*node));
  }
  answered = {nodes.size(), not_kept};
  return nodes;
}

StoreResult<void> GraphMemoryStore::stream_shared_nodes(
    std::string_view sql, const std::vector<Binding>& bindings,
    const std::function<bool(std::int64_t, std::shared_ptr<const VeskMemoryNode>)>& take) {
  auto& parsed = parsed_nodes();
  auto stmt = prepare(db_, sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  struct EndRead {
    ParsedNodes& parsed;
    ~EndRead() { parsed.end_read(); }
  } end_read{parsed};
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return {};
    auto payload = text_column_view(*stmt, 0);
    if (!payload) return std::unexpected(payload.error());
    auto node = parsed.shared_node(*payload);
    if (!node) return std::unexpected(node.error());
    if (!take(stmt->column_int64(1), std::move(*node))) return {};
  }
}

StoreResult<std::optional<RuntimeStateNode>> GraphMemoryStore::load_runtime_state(
    std::string_view agent_id) {
  if (agent_id.empty()) return std::optional<RuntimeStateNode>();
  VELMIROS_TRY(auto node,
               read_first_node(db_,
                               "SELECT payload FROM vesk_graph_nodes WHERE node_type = "
                               "'runtime_state' AND json_extract(payload, "
                               "'$.node_type.runtime_state.agent_id') = ?1 ORDER BY timestamp "
                               "DESC LIMIT 1",
                               {text(agent_id)}));
  if (!node) return std::optional<RuntimeStateNode>();
  const auto* state = std::get_if<RuntimeStateNode>(&node->node_type);
  if (!state)
    return std::unexpected(
        StoreError::invalid_row("runtime_state row had unexpected node_type payload"));
  return std::optional<RuntimeStateNode>(*state);
}

}  // namespace vesk::memory
