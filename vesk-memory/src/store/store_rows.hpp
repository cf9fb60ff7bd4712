// Helpers shared by the store's sources: error texts and reading payload rows into nodes.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "velmiros/base/result.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory::store_rows {

// One bound value of a statement. A text is bound where the caller keeps it (a statement's
// bindings are used before the expression that made them ends, or while what they point at
// lives); a string made for the binding alone is kept by it.
struct Binding {
  enum class Kind { Text, Integer, Real, Null } kind = Kind::Null;
  std::string_view borrowed;
  std::string owned;
  bool owns = false;
  std::int64_t integer = 0;
  double real = 0;
  // Taken anew at each use: a moved binding's own string is somewhere else.
  std::string_view text() const { return owns ? std::string_view(owned) : borrowed; }
};
inline Binding text(std::string_view t) {
  return {.kind = Binding::Kind::Text, .borrowed = t};
}
inline Binding text(const char* t) {
  return text(std::string_view(t));
}
inline Binding text(const std::string& t) {
  return text(std::string_view(t));
}
inline Binding text(std::string&& t) {
  return {.kind = Binding::Kind::Text, .owned = std::move(t), .owns = true};
}
inline Binding integer(std::int64_t i) {
  return {.kind = Binding::Kind::Integer, .integer = i};
}
inline Binding real(double r) {
  return {.kind = Binding::Kind::Real, .real = r};
}
inline Binding null() {
  return {};
}
inline Binding optional_text(const std::optional<std::string>& t) {
  return t ? text(*t) : null();
}

// Prepares the statement and binds ?1, ?2 ... in order.
StoreResult<velmiros::base::Statement> prepare(velmiros::base::Database& db, std::string_view sql,
                                               std::span<const Binding> bindings);
// Runs a statement whose rows are not wanted.
StoreResult<void> run(velmiros::base::Database& db, std::string_view sql,
                      std::span<const Binding> bindings);
// Stores a row as `replace` (an INSERT OR REPLACE) stores it, running first `insert`, the same
// INSERT with ON CONFLICT(<key>) DO NOTHING, and `replace` only when that found the key taken.
// A statement that may replace a row runs in a savepoint of its own, and each such savepoint
// makes the full-text tables write out what the transaction gave them so far as a segment of
// its own; a new row (the common case) needs none.
StoreResult<void> insert_else_replace(velmiros::base::Database& db, std::string_view insert,
                                      std::string_view replace, std::span<const Binding> bindings);
// The same with the bindings listed in place (no list of them is made on the heap).
inline StoreResult<velmiros::base::Statement> prepare(velmiros::base::Database& db,
                                                      std::string_view sql,
                                                      std::initializer_list<Binding> bindings) {
  return prepare(db, sql, std::span<const Binding>(bindings.begin(), bindings.size()));
}
inline StoreResult<void> run(velmiros::base::Database& db, std::string_view sql,
                             std::initializer_list<Binding> bindings) {
  return run(db, sql, std::span<const Binding>(bindings.begin(), bindings.size()));
}
inline StoreResult<void> insert_else_replace(velmiros::base::Database& db, std::string_view insert,
                                             std::string_view replace,
                                             std::initializer_list<Binding> bindings) {
  return insert_else_replace(db, insert, replace,
                             std::span<const Binding>(bindings.begin(), bindings.size()));
}
// A column that must hold text; any other class fails naming the column.
StoreResult<std::string> text_column(velmiros::base::Statement& stmt, int index);
// The same without a copy: valid until the statement's next step or reset.
StoreResult<std::string_view> text_column_view(velmiros::base::Statement& stmt, int index);
// Whether a node's rewrite may change the MCP notes, from the column holding the stored payload
// of a row that may be a semantic node (0 for another kind): whether SQLite's instr() finds
// "mcp:" or an escape (a backslash and "u") in it, a tag written out or escaped; a NULL may.
bool may_hold_note(velmiros::base::Statement& stmt, int column);
// The same of a payload's bytes in a text or blob cell.
bool text_may_hold_note(std::string_view bytes);

// Fewer rows than this are read whole rather than by their rowids (see
// GraphMemoryStore::shared_nodes_of_rows), and only so few are kept as a kind's answer.
inline constexpr std::size_t kRowsWorthTheirIds = 16;

// The node's stored row as a write finds it: the columns selected are those of kLookedUp. The
// last is the payload of a row that may be a semantic node (0 for any other kind), searched
// for a note's tag by stored_row: SQLite's instr steps through a text a character at a time.
inline constexpr std::string_view kLookedUp =
    "rowid, node_type, timestamp, project_id, mission_id, feature_id, conversation_id, CASE WHEN "
    "typeof(node_type) = 'text' AND node_type <> 'semantic' THEN 0 ELSE payload END";
// Whether a payload that no longer reads fails the list or is left out of it.
enum class UnreadableRows { Fail, Skip };
// Every row's first column read as a node payload; the first failure drops the list.
StoreResult<std::vector<VeskMemoryNode>> read_nodes(
    velmiros::base::Database& db, std::string_view sql, const std::vector<Binding>& bindings,
    UnreadableRows unreadable = UnreadableRows::Fail);
// A hash of a payload text from its length and its first and last 64 bytes, not from every byte:
// a node's payload starts with its id, and the texts of one node's versions, which may share
// all three, are told apart by the comparison of the whole texts that follows a look-up.
std::size_t payload_ends_hash(std::string_view payload);
// Nodes already parsed from their payload texts. The text is the key: a row whose payload
// changed is parsed afresh, so an answer never comes from a stale entry, and nothing needs
// telling of writes. Held by one store and used under whatever keeps that store to one thread.
class ParsedNodes {
 public:
  // At most this many nodes and this many bytes of payload text are kept by one store, and
  // this many bytes by all stores of the process together (past that, nodes are parsed and
  // not kept): many agents' graphs together must not grow the daemon much.
  static constexpr std::size_t kMaxNodes = 1200;
  static constexpr std::size_t kMaxPayloadBytes = 2u << 20;
  static constexpr std::size_t kMaxProcessPayloadBytes = 4u << 20;

  ParsedNodes() = default;
  ParsedNodes(const ParsedNodes&) = delete;
  ParsedNodes& operator=(const ParsedNodes&) = delete;
  ~ParsedNodes();

  // The node of `payload`: the one parsed before, else parsed now (and kept when it reads; a
  // failure is not kept). It never changes, so it may be read after the store is let go.
  StoreResult<std::shared_ptr<const VeskMemoryNode>> shared_node(std::string_view payload);
  // The same, telling in `written` whether `payload` is the very text write_memory_node_json
  // made of the node (one handed to keep, not only parsed).
  StoreResult<std::shared_ptr<const VeskMemoryNode>> shared_node(std::string_view payload,
                                                                 bool& written);
  // The node kept for `payload`, or none; it counts as asked for by no read.
  std::shared_ptr<const VeskMemoryNode> kept_node(std::string_view payload) const;
  // Keeps `node` as the node of `payload` (which it must read back to), as if a read had
  // parsed it now, within the same bounds; a node already kept for it stays.
  void keep(std::string_view payload, std::shared_ptr<const VeskMemoryNode> node);
  // Ends one read: the nodes none of the latest reads asked for are dropped, and all of them
  // when the rest is still past the bounds.
  void end_read();
  // Counts the node kept for `payload`, if one is, as asked for by the current read: a read the
  // store answered from what an earlier one read asks for its nodes as that one did.
  void asked_for(std::string_view payload);
  std::size_t size() const { return kept_.size(); }

  // The nodes kept are also found by the rowid of the row they were read from, so that a read
  // which finds a row's node that way needs only the row's id from an index, not its text. Those
  // rows are trusted only while nothing but this store's own accounted writes (which forget the
  // node rows they touch) changed the file since they were read: see GraphMemoryStore's reads.
  // `payload` read from row `rowid`, kept under that rowid too when `keep_row` (and the node is
  // kept at all); whether it is is told in `kept_row`.
  StoreResult<std::shared_ptr<const VeskMemoryNode>> shared_node_of_row(std::int64_t rowid,
                                                                        std::string_view payload,
                                                                        bool keep_row,
                                                                        bool& kept_row);
  // The node kept for row `rowid`, or none; counts as asked for by the current read.
  std::shared_ptr<const VeskMemoryNode> node_of_row(std::int64_t rowid);
  void forget_row(std::int64_t rowid);
  void forget_rows();
  // What the file looked like when the rows kept were last known to be current: another
  // connection's commits move the data version, any change through this connection the count.
  struct RowsStamp {
    std::int64_t data_version = -1;
    std::int64_t total_changes = -1;
  };
  RowsStamp rows_stamp;
  // What the last read of each statement of rowids (by its text's address) answered, and how
  // many of those rows it left without a node kept for them.
  struct RowsAnswered {
    std::size_t rows = 0;
    std::size_t not_kept = 0;
  };
  std::unordered_map<const char*, RowsAnswered> rows_answered;

 private:
  void forget_all();

  static constexpr std::int64_t kNoRow = INT64_MIN;
  struct Kept {
    std::shared_ptr<const VeskMemoryNode> node;
    std::uint64_t read = 0;  // the latest read that asked for it
    std::int64_t rowid = kNoRow;
    bool written = false;  // kept by keep: the payload is the writer's text of the node
  };
  using Entry = std::pair<const std::string, Kept>;
  std::unordered_map<std::int64_t, Entry*> by_rowid_;
  // Buckets by a payload's length and its first and last bytes (a node's payloads differ there
  // from other nodes'), so that a look-up does not hash the whole text; the whole text is
  // compared all the same. Looked up by view, so that a row is not copied to be found. Not
  // declared noexcept: the standard library then keeps each entry's hash with it (it does so for
  // a hash that may throw), so that a look-up that steps past an entry of its bucket, and the
  // erasing of the nodes a read let go, do not hash those payloads again.
  struct PayloadHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view payload) const;
  };
  std::unordered_map<std::string, Kept, PayloadHash, std::equal_to<>> kept_;
  std::size_t payload_bytes_ = 0;
  std::uint64_t reads_ = 0;
};
// The place among the kinds (EnumNames<NodeKind>::entries) of the kind whose name in a row's
// node_type is `tag`, or none.
inline std::optional<std::size_t> kind_position(std::string_view tag) {
  const auto& kinds = EnumNames<NodeKind>::entries;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].written == tag) return i;
  }
  return std::nullopt;
}

// Steps `stmt` to its end and hands `each` every row's node, parsed from the payload in column 0
// and shared with `parsed`; `parsed` ends its read however the loop ends.
template <typename Each>
StoreResult<void> for_each_shared_node(velmiros::base::Statement& stmt, ParsedNodes& parsed,
                                       Each each) {
  struct EndRead {
    ParsedNodes& parsed;
    ~EndRead() { parsed.end_read(); }
  } end_read{parsed};
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return {};
    auto payload = text_column_view(stmt, 0);
    if (!payload) return std::unexpected(payload.error());
    bool written = false;
    auto node = parsed.shared_node(*payload, written);
    if (!node) return std::unexpected(node.error());
    // A caller that asks is told too whether the payload is the writer's own text of the node.
    if constexpr (std::is_invocable_v<Each&, std::shared_ptr<const VeskMemoryNode>, bool,
                                      std::string_view>) {
      each(std::move(*node), written, *payload);
    } else {
      each(std::move(*node));
    }
  }
}
// read_nodes with the nodes of `parsed` reused; the same nodes in the same order.
StoreResult<std::vector<VeskMemoryNode>> read_nodes(velmiros::base::Database& db,
                                                    std::string_view sql,
                                                    const std::vector<Binding>& bindings,
                                                    ParsedNodes& parsed);
// The same nodes shared with `parsed` instead of copied.
StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>> read_shared_nodes(
    velmiros::base::Database& db, std::string_view sql, const std::vector<Binding>& bindings,
    ParsedNodes& parsed);
// The first row's payload, or nothing.
StoreResult<std::optional<VeskMemoryNode>> read_first_node(velmiros::base::Database& db,
                                                           std::string_view sql,
                                                           const std::vector<Binding>& bindings);
// Makes the node's row of `vesk_nodes_fts` the given one; a blank project counts as none.
// `may_have_row` false skips the delete of an earlier row: a full-text table cannot look a row
// up by node id and scans itself for it, so new nodes, which have no row (the delete trigger
// removes the rows of deleted nodes), are only inserted.
StoreResult<void> refresh_nodes_fts(velmiros::base::Database& db, std::string_view node_id,
                                    std::string_view agent_id,
                                    std::optional<std::string_view> project, std::string_view body,
                                    bool may_have_row = true);
StoreResult<void> refresh_failures_fts(velmiros::base::Database& db, std::string_view node_id,
                                       std::string_view body, bool may_have_row = true);

// A write through the store's connection that the rows kept by rowid survive: the store's own
// writes, each of which first forgets the node rows it changes (a write that changes no node row
// forgets none). Made before the write's statements; when the rows were current then, they are
// current again once it ends, whatever the write changed; otherwise the next read finds them
// stale as before. Any other change through the connection leaves them stale.
class AccountedWrite {
 public:
  explicit AccountedWrite(GraphMemoryStore& store);
  AccountedWrite(const AccountedWrite&) = delete;
  AccountedWrite& operator=(const AccountedWrite&) = delete;
  ~AccountedWrite();
  // The node row `rowid` is being changed: what is kept for it goes.
  void forget_row(std::int64_t rowid);
  // The store's newest episode held when this write began.
  bool newest_episode_current() const { return newest_episode_current_; }
  // The store's kept listing held when this write began.
  bool listing_current() const { return listing_current_; }
  // The store's counted fact held when this write began.
  bool counted_fact_current() const { return counted_fact_current_; }
  // Nothing but the store's own writes changed the file through its connection when this write
  // began (the notes' mark moved by none since).
  bool notes_current() const { return notes_current_; }

 private:
  GraphMemoryStore& store_;
  ParsedNodes* parsed_ = nullptr;
  bool current_ = false;
  bool newest_episode_current_ = false;
  bool listing_current_ = false;
  bool counted_fact_current_ = false;
  bool notes_current_ = false;  // nothing unaccounted changed the file since the notes' mark
};

// The column values of a node row, as every writer stores them.
struct NodeRow {
  std::string id;
  std::string kind;
  std::string payload;
  std::int64_t timestamp = 0;
  std::optional<std::string> project_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> feature_id;
  // An episode's conversation, kept beside its payload so that recall's index on it is made
  // without reading the payload's JSON; nothing for another kind.
  std::optional<std::string> conversation_id;
};
NodeRow node_row(const VeskMemoryNode& node);
// The same, telling in `direct` whether the payload was written straight from the node (see
// write_memory_node_json).
NodeRow node_row(const VeskMemoryNode& node, bool& direct);
// The row of `node` around a payload made for it already.
NodeRow node_row_with_payload(const VeskMemoryNode& node, std::string payload);
// ?1 to ?8: id, node_type, payload, timestamp, project_id, mission_id, feature_id,
// conversation_id.
std::array<Binding, 8> node_row_bindings(const NodeRow& row);
// The node's full-text rows, as a write leaves them; failures are ignored. `was_stored` tells
// whether the node had a row before this write.
void refresh_search_rows(velmiros::base::Database& db, const VeskMemoryNode& node,
                         const NodeRow& row, bool was_stored);

// The full-text row a write gives a node, in one of the two full-text tables.
struct SearchRow {
  std::string node_id;
  std::int64_t rowid = 0;  // the node row's
  // Whether the node may have had a row before (its first write here, when deferred).
  bool may_have_row = false;
  // A node without an owner: its row is removed, none is made.
  bool remove = false;
  std::string agent_id;
  std::optional<std::string> project;
  std::string body;
};
// The rows this write of `node` gives it: its row in the nodes' table, and one in the failures'
// table for a failure.
struct NodeSearchRows {
  SearchRow node;
  std::optional<SearchRow> failure;
};
NodeSearchRows search_rows_of(const VeskMemoryNode& node, const NodeRow& row, std::int64_t rowid,
                              bool was_stored);

// The full-text rows of nodes written inside a transaction, made together before its commit
// (see GraphMemoryStore::defer_search_rows). Each node gets the rows its last write gives it,
// as if every write had made its rows at once.
class DeferredSearchRows {
 public:
  void add(NodeSearchRows rows);
  // Makes them, the nodes in rowid order; failures are ignored as refresh_search_rows ignores
  // them. Nothing is left afterwards.
  void make(velmiros::base::Database& db);
  // Only the failures' table's rows; the nodes' rows stay for a later make.
  void make_failures(velmiros::base::Database& db);
  bool empty() const { return nodes_.list.empty() && failures_.list.empty(); }

 private:
  // Each node's place in its list, by node id.
  struct Rows {
    std::vector<SearchRow> list;
    std::unordered_map<std::string, std::size_t> at;
  };
  static void put(Rows& rows, SearchRow row);
  // Makes `rows` with `make_row` in rowid order, each under its node's rowid now (none for a
  // node deleted since), and empties them.
  static void make_rows(velmiros::base::Database& db, Rows& rows,
                        void (*make_row)(velmiros::base::Database&, const SearchRow&,
                                         std::optional<std::int64_t>));
  Rows nodes_;
  Rows failures_;
};

// A node read from its stored text, its error in the JSON-text form.
StoreResult<VeskMemoryNode> node_from_payload(std::string_view payload);

}  // namespace vesk::memory::store_rows
