// An agent's memory graph on disk: one SQLite file, `agents/<id>/vesk_memory.db`, holding the
// nodes as their JSON text, directed labelled edges, two full-text tables and the rows of
// recorded turn trajectories. The schema is brought up to date on every open.
//
// One store is one connection, used by one thread at a time; callers that share one serialise
// their calls. Every failure is a StoreError: its kind, and as its text the SQLite layer's
// message, or the JSON reader's with its place.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/base/sqlite/sqlite.hpp"
#include "vesk/memory/memory_node.hpp"
#include "vesk/memory/store_error.hpp"

namespace vesk::memory {

namespace store_rows {
class ParsedNodes;
class AccountedWrite;
struct Binding;
struct NodeRow;
class DeferredSearchRows;
}  // namespace store_rows

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// The file name of an agent's graph inside its folder.
inline constexpr std::string_view kGraphDatabaseFile = "vesk_memory.db";
// `<home>/agents/<agent id>/vesk_memory.db`.
std::filesystem::path graph_database_path(const std::filesystem::path& home,
                                          std::string_view agent_id);

// The storage interface over the store; GraphMemoryStore is its implementation.
class GraphStore {
 public:
  virtual ~GraphStore() = default;
  virtual StoreResult<void> write_node(const VeskMemoryNode& node) = 0;
  virtual StoreResult<std::optional<VeskMemoryNode>> read_node(const Uuid& id) = 0;
  virtual StoreResult<std::vector<VeskMemoryNode>> recent_episodes_since(std::int64_t since,
                                                                         std::int64_t limit) = 0;
  virtual StoreResult<std::vector<VeskMemoryNode>> query_nodes_by_type(std::string_view kind) = 0;
  virtual StoreResult<std::vector<VeskMemoryNode>> out_neighbors_by_label(
      const Uuid& id, std::string_view label) = 0;
  virtual StoreResult<std::vector<VeskMemoryNode>> in_neighbors_by_label(
      const Uuid& id, std::string_view label) = 0;
};

namespace detail {
// What SQLite's hooks saw on a store's connection: the ends of its write transactions, the
// rollbacks among them that took back rows changed, the node rows changed (their rowids in order,
// the oldest ones let go of past a bound) and how many edge rows changed.
struct HookedChanges {
  std::uint64_t ends = 0;
  std::uint64_t rollbacks = 0;
  std::uint64_t first_node_change = 0;  // the position of node_rows.front()
  std::vector<std::int64_t> node_rows;
  std::uint64_t edge_changes = 0;
  // The position of the node changes at the last end (where the open transaction's begin), and
  // the count of edge changes then.
  std::uint64_t position_at_end = 0;
  std::uint64_t edge_changes_at_end = 0;
};
}  // namespace detail

class GraphMemoryStore final : public GraphStore {
 public:
  // Opens or creates the file (never its folder) and brings the schema up to date.
  static StoreResult<GraphMemoryStore> open(const std::filesystem::path& path);
  enum class CreateFile { No, Yes };
  // Opens the file as a request of the graph-memory API uses it: after the writes a turn
  // promised on it, with a busy time-out of five seconds and foreign keys enforced. The journal
  // mode stays the one the agent's own writer set (changing it takes an exclusive lock) and the
  // schema is not looked at, so that the open writes nothing.
  static StoreResult<GraphMemoryStore> open_as_is(const std::filesystem::path& path,
                                                  CreateFile create = CreateFile::Yes);

  GraphMemoryStore(GraphMemoryStore&&) noexcept = default;
  GraphMemoryStore& operator=(GraphMemoryStore&&) noexcept = default;

  velmiros::base::Database& database() { return db_; }
  // How many of the connection's write transactions have ended, committed or rolled back.
  std::uint64_t transaction_ends() const { return transaction_ends_.count(); }
  // COMMIT of the transaction the store's writes were made in. The full-text tables write out
  // then what the transaction gave them, which changes no node row: what the reads keep of the
  // node rows stays trusted (see reads.cpp), as a COMMIT run on the connection would not let it.
  velmiros::base::SqliteResult<void> commit();
  // Inside a transaction that ends with commit() or a rollback: the full-text rows of the nodes
  // written from now on are made at the commit (or at a full-text search or refresh through the
  // store before it: a search of the failures' table makes only that table's), each node's
  // once, in the order of the nodes' rowids. A full-text table takes rows in rising rowid order
  // into what it holds in memory; a row below one already there makes it write that out first,
  // and a turn rewrites older nodes after writing new ones. A node deleted before then has none
  // made.
  void defer_search_rows();
  // The full-text rows deferred and not yet made: made now.
  void make_deferred_search_rows();
  // Only the failures' table's rows of those, for a search of that table: the nodes' rows stay
  // deferred to the commit, where a node rewritten by several turns gets its rows once.
  void make_deferred_failure_rows();
  // Forgets them, for a transaction being rolled back; later writes make their rows at once.
  void drop_deferred_search_rows();
  // The open write transaction is one whose end is told to the store (commit(), or
  // rolled_back() for a rollback): reads inside it keep what they read (rows, the MCP notes'
  // mark) as reads outside a transaction do. A transaction that ends without being told (SQLite
  // rolls one back on some errors) is taken for rolled back at the next such read.
  void keep_reads_in_transaction();
  // The transaction was rolled back: nothing read inside it is kept, its deferred rows go.
  void rolled_back();

  // The rows changed on the connection by making deferred full-text rows, all told (what a
  // search made of the writes before it is theirs, not the search's).
  std::int64_t deferred_rows_changes() const { return deferred_rows_changes_; }

  // Writes: the node row, its listed edges and its full-text rows.
  StoreResult<void> write_node(const VeskMemoryNode& node) override;
  // The same write of a node given away, which is then kept among the parsed nodes as the node
  // its stored text reads as, so that the next read of the row does not parse it: for a node
  // rewritten about as often as it is read. Only for a node that reads back as itself: each of
  // its texts valid UTF-8, its numbers finite, its project (if any) trimmed and not empty — a
  // node read from the store and then changed in such fields keeps to that. A text the JSON
  // library writes (a key repeated in a JSON value the node holds) is not kept.
  StoreResult<void> write_node_keeping_parsed(VeskMemoryNode node);
  // The same as write_node for a node whose id was just made, which no row holds: its row is
  // inserted without being looked for first (a row that holds the id after all is written as
  // write_node writes it).
  StoreResult<void> write_new_node(const VeskMemoryNode& node);
  // Where a listed node's row was found: its rowid and the columns a write compares with the
  // row it makes (its kind is the one listed).
  struct ListedRow {
    struct Cell {
      enum class Class { null, text, other } cell_class = Class::null;
      std::string text;  // a text cell's bytes
    };
    std::int64_t rowid = 0;
    bool id_is_node_id = false;  // the id cell holds the text of the node's id
    Cell project_id, mission_id, feature_id, conversation_id;
    std::optional<std::int64_t> timestamp;  // none for a cell that holds no integer
    bool may_hold_note = false;             // a semantic text that may hold a note's tag
    // The row's payload when it is the writer's own text of the listed node (written by this
    // store), else empty.
    std::string written_payload;
  };
  // The nodes shared_nodes_by_type lists, each with where its row was found, and the write
  // transaction they were read in (if any).
  struct ListedNodes {
    std::string kind;
    std::vector<std::shared_ptr<const VeskMemoryNode>> nodes;
    std::vector<ListedRow> rows;  // one per node, in the same order
    bool in_write_transaction = false;
    std::uint64_t transaction_ends = 0;
    std::int64_t changes = 0;  // the connection's change count at the read
  };
  StoreResult<ListedNodes> listed_nodes_by_type(std::string_view kind);
  // write_node_keeping_parsed of `node`, a rewrite of the listed node `index` (the same id).
  // Inside the write transaction the list was read in, with no change made on the connection
  // since, that node's row is as listed and is not looked up again; otherwise (and for a node
  // of another id) it is written as write_node_keeping_parsed writes it. The rows left are
  // those of write_node_keeping_parsed either way.
  // The listing becomes the store's kept one, with the node's new row in its place, when that
  // place is known.
  StoreResult<void> rewrite_listed_node(ListedNodes listed, std::size_t index, VeskMemoryNode node);
  // One more reference to the stored fact `id`, made at `at` (seconds since the Unix epoch): the
  // fact read from its row, its count raised (up to the count's limit) and its time set, and
  // written back as write_node_keeping_parsed writes it; nothing for a row that is gone or that
  // holds no fact.
  StoreResult<void> count_fact_reference(const Uuid& id, std::uint64_t at);
  // Stores or replaces one edge.
  StoreResult<void> insert_edge(const Uuid& from, const Uuid& to, std::string_view label,
                                float weight = 1.0f,
                                const std::optional<std::string>& metadata = std::nullopt);
  // Stores one edge only when both of its nodes exist.
  StoreResult<void> insert_graph_edge_checked(const Uuid& from, const Uuid& to,
                                              std::string_view label);
  // The same, for an edge from a node this store has just written: inside the open transaction
  // that wrote it the node is there, and only the target is looked for.
  StoreResult<void> insert_graph_edge_from_written(const Uuid& written, const Uuid& to,
                                                   std::string_view label);
  StoreResult<bool> node_exists(const Uuid& id);
  StoreResult<bool> node_exists(std::string_view id_text);
  // Makes the node's full-text row the given one.
  StoreResult<void> refresh_nodes_fts(std::string_view node_id, std::string_view agent_id,
                                      std::optional<std::string_view> project,
                                      std::string_view body);
  StoreResult<void> refresh_failures_fts(std::string_view node_id, std::string_view body);
  // One step of the nodes' full-text index merges, in a transaction of its own (none may be
  // open): at most about `pages` of its pages written, into the merge the index has under way
  // or one of a level of 4 segments or more. Whether it had any such merging to do: a caller
  // with time to spare runs steps until it has none, so that the commits after it find their
  // merges done (theirs begin at 16 segments a level).
  StoreResult<bool> merge_search_index(int pages);

  // Reads.
  StoreResult<std::optional<VeskMemoryNode>> read_node(const Uuid& id) override;
  // The same node shared with the store's parsed nodes (parsed again only when its stored text
  // changed); const, valid after the store is let go.
  StoreResult<std::shared_ptr<const VeskMemoryNode>> read_shared_node(const Uuid& id);
  // The node the store holds parsed from `payload` already (a node it has just written, one a
  // read has just parsed), or none: nothing is parsed nor kept for the asking.
  std::shared_ptr<const VeskMemoryNode> parsed_node_of(std::string_view payload) const;
  StoreResult<std::vector<VeskMemoryNode>> query_nodes_by_type_since(std::string_view kind,
                                                                     std::int64_t since,
                                                                     std::int64_t limit);
  // The same nodes shared with the store's parsed nodes instead of copied.
  StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>> shared_nodes_by_type_since(
      std::string_view kind, std::int64_t since, std::int64_t limit);
  StoreResult<std::vector<VeskMemoryNode>> query_nodes_by_type(std::string_view kind) override;
  // The same nodes shared with the store's parsed nodes instead of parsed afresh and copied.
  StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>> shared_nodes_by_type(
      std::string_view kind);
  StoreResult<std::vector<VeskMemoryNode>> recent_episodes_since(std::int64_t since,
                                                                 std::int64_t limit) override;
  // The same episodes, shared with the store's parsed nodes instead of copied (recall reads the
  // newest hundred every turn); each is const and stays valid after the store is let go.
  StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>> shared_recent_episodes_since(
      std::int64_t since, std::int64_t limit);
  // The id of the episode the read above would list first (its limit 1), from the row's id
  // column rather than its parsed payload; none when there is none or its id column holds no id.
  StoreResult<std::optional<Uuid>> newest_episode_id_since(std::int64_t since);
  StoreResult<std::optional<RuntimeStateNode>> load_runtime_state(std::string_view agent_id);
  // The rows of `sql` (each a payload, then its rowid) as nodes shared with the store's parsed
  // nodes, handed to `take` in order until it returns false; a payload that does not read fails
  // the read.
  StoreResult<void> stream_shared_nodes(
      std::string_view sql, const std::vector<store_rows::Binding>& bindings,
      const std::function<bool(std::int64_t, std::shared_ptr<const VeskMemoryNode>)>& take);

  // What a read of the MCP notes (semantic nodes with a tag beginning "mcp:") can be kept
  // against: the mark moves with every write through this store that may change such a node
  // (a new tagged node, any rewrite of a stored semantic node), with every commit of another
  // connection and with any change made on this connection other than through the store's own
  // writes. Nothing inside a transaction (what it wrote may yet be rolled back) or when the
  // file's version cannot be read.
  struct NotesMark {
    std::uint64_t store = 0;
    std::int64_t data_version = 0;
    std::uint64_t tagged_writes = 0;
    std::uint64_t other_changes = 0;
    bool operator==(const NotesMark&) const = default;
  };
  std::optional<NotesMark> mcp_notes_mark();
  // Whether the graph may hold a failure node (see graph_may_hold_failures). An answer of none
  // is kept against a mark that moves with every write of a failure node through this store and
  // as the notes' mark moves otherwise: the kind's index is looked at again only then.
  bool may_hold_failures();
  // Whether an episode at or after `since` names a conversation, as `look` answers it (see
  // episode_names_conversation_since). An answer of none is kept the same way, against a mark
  // that moves with every write through this store of an episode that names one, and answers
  // for every later `since` too (a later window is part of the earlier one).
  StoreResult<bool> episode_names_conversation(std::int64_t since,
                                               const std::function<StoreResult<bool>()>& look);
  // The goal text of the session goal node `id` (or none), as `read` reads it (see
  // read_session_goal_node): kept the same way, against a mark that moves with every write of
  // that node through this store.
  StoreResult<std::optional<std::string>> session_goal_text(
      const Uuid& id, const std::function<StoreResult<std::optional<std::string>>()>& read);

  // Where the record of changed node rows stands, for an answer kept beside the store and
  // brought up to date from the rows changed since (changed_node_rows_since). None when the
  // file's version cannot be read.
  struct ChangesMark {
    std::uint64_t store = 0;
    std::int64_t data_version = 0;
    std::uint64_t rollbacks = 0;
    std::uint64_t resets = 0;
    std::uint64_t node_position = 0;
    std::uint64_t edge_changes = 0;
    std::uint64_t transaction_ends = 0;
    bool in_transaction = false;
    // Inside a transaction: the position its node changes began at.
    std::uint64_t transaction_start = 0;
  };
  std::optional<ChangesMark> changes_mark();
  // The rowids of the node rows changed on this connection since `mark` (each once, in the order
  // of their first change), or none when they are not all known: the mark is another store's,
  // another connection committed since, a transaction was rolled back, rows were changed
  // wholesale (a reset, a restore, an import), or the record has let go of them since. A row
  // changed inside a transaction that is later rolled back to a savepoint is listed all the
  // same; a caller that read rows inside a write transaction reads them again once it has ended.
  std::optional<std::vector<std::int64_t>> changed_node_rows_since(const ChangesMark& mark);
  // Whether edge rows changed on this connection since `mark` (true also when that is not
  // known, as above).
  bool edges_changed_since(const ChangesMark& mark);
  // Whether the connection enforces foreign keys now; false when that cannot be read.
  bool foreign_keys_enforced();

  // An answer of a higher layer kept with this store, made by `make` at the first call for
  // `key` (a constant of the caller's) and given back to later calls; it goes with the store.
  template <class T>
  T& attached(const void* key, const std::function<std::shared_ptr<T>()>& make) {
    for (auto& [k, value] : attachments_) {
      if (k == key) return *static_cast<T*>(value.get());
    }
    auto made = make();
    T& ref = *made;
    attachments_.emplace_back(key, std::shared_ptr<void>(std::move(made)));
    return ref;
  }

  // What one write changed among the node rows, told to forget_kept_answers: one node row
  // written through the store, or any rows at all.
  struct RowsWritten {
    // Any rows may have changed: a delete, a reset or restore of the graph, an import, a
    // transaction rolled back.
    bool any_rows = false;
    // The node written (its id, kind and contents) and the kind named in its row.
    const VeskMemoryNode* node = nullptr;
    std::string_view kind;
    // The row was stored before, under `rowid`, and its kind or ids may have changed.
    std::optional<std::int64_t> stored_rowid;
    bool kind_may_change = false;
    // The stored row's text may hold an MCP note's tag.
    bool stored_may_hold_note = false;
    // The write puts its new episode row beside the newest episode kept, once inserted.
    bool puts_newest_episode = false;
    // Every changed row passed SQLite's row hook (changed_node_rows_since lists them): rows
    // deleted by statements that name them, whose deletes leave no edge without its ends.
    bool rows_hooked = false;
    static RowsWritten any() { return {.any_rows = true}; }
    static RowsWritten deleted() { return {.any_rows = true, .rows_hooked = true}; }
  };
  // The one place a write tells the answers the store keeps between calls what it changed:
  // every write through the store that changes node rows calls it before its statements run
  // (forgetting more than the write changed costs a read, never a wrong answer). The answers
  // kept by a change count (the newest episode, the kept listing, the counted fact) go when the
  // write may have changed them; those kept against a mark (each kind's answer, the session
  // goal, the answers of no failure and no named episode, and the MCP notes' mark callers keep
  // theirs against) see their mark move. Any rows: all of them, and the parsed nodes' rows.
  void forget_kept_answers(const RowsWritten& written);

  // One-hop walks across edges of one label.
  StoreResult<std::vector<VeskMemoryNode>> out_neighbors_by_label(const Uuid& id,
                                                                  std::string_view label) override;
  StoreResult<std::vector<VeskMemoryNode>> in_neighbors_by_label(const Uuid& id,
                                                                 std::string_view label) override;

 private:
  friend class store_rows::AccountedWrite;
  explicit GraphMemoryStore(velmiros::base::Database db) : db_(std::move(db)) {}
  // Nodes of `rowid_sql` (the rowids of `payload_sql`'s rows, in the same order, at most
  // `limit`) read through the parsed nodes' rows; `payload_sql` itself where they cannot be
  // trusted or are too few to pay.
  StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>> shared_nodes_of_rows(
      std::string_view rowid_sql, std::string_view payload_sql,
      const std::vector<store_rows::Binding>& bindings, std::int64_t limit);
  // The nodes this store has parsed, made at the first read that wants them.
  store_rows::ParsedNodes& parsed_nodes();
  // write_node, keeping `*keep` (the node itself) as the parsed node of the text written when
  // `keep` is given.
  StoreResult<void> write_node_row(const VeskMemoryNode& node,
                                   std::shared_ptr<const VeskMemoryNode>* keep);
  // What a write found of the node's stored row.
  struct StoredRow {
    bool was_stored = false;
    std::int64_t rowid = 0;
    bool may_hold_note = false;  // a semantic text that may hold a note's tag
    // The columns other than the payload (and the time) already as the write makes them.
    enum class Kept { nothing, all_but_time, all } kept = Kept::nothing;
    bool inserted = false;  // the new row is written already, under `rowid`
  };
  // The row found by a statement that selected kLookedUp's columns first (see writes.cpp).
  static StoredRow stored_row(velmiros::base::Statement& stmt, const store_rows::NodeRow& row);
  // The same found from a listed row.
  static StoredRow stored_row(const ListedNodes& listed, std::size_t index,
                              const store_rows::NodeRow& row);
  template <typename Columns>
  static StoredRow stored_row_of(const Columns& columns, const store_rows::NodeRow& row);
  // The rest of a write once its row was looked up.
  StoreResult<void> put_node_row(const VeskMemoryNode& node, const store_rows::NodeRow& row,
                                 bool direct, const StoredRow& stored,
                                 store_rows::AccountedWrite& accounted,
                                 std::shared_ptr<const VeskMemoryNode>* keep);
  static std::uint64_t next_serial();
  // The file's data version (PRAGMA data_version), read once per write transaction: while this
  // connection holds the write lock no other can commit, so the version stays as first read.
  std::optional<std::int64_t> data_version();
  velmiros::base::Database db_;
  // Counts the ends of the connection's write transactions (SQLite's commit and rollback
  // hooks), so that a version read inside one is known to be from the one still open. Declared
  // after `db_`: it lets go of the hooks before the connection closes.
  class TransactionEnds {
   public:
    TransactionEnds() = default;
    explicit TransactionEnds(velmiros::base::Database& db);
    TransactionEnds(TransactionEnds&& other) noexcept;
    // Takes the other's count; its own connection (already closed or moved on by `db_`'s
    // assignment, which comes first) is not touched.
    TransactionEnds& operator=(TransactionEnds&& other) noexcept;
    ~TransactionEnds();
    std::uint64_t count() const { return ends_ ? ends_->ends : 0; }
    using Seen = detail::HookedChanges;
    const Seen* seen() const { return ends_.get(); }

   private:
    sqlite3* handle_ = nullptr;
    std::unique_ptr<Seen> ends_;
  };
  TransactionEnds transaction_ends_{db_};
  struct VersionInTransaction {
    std::uint64_t ends = 0;
    std::int64_t version = 0;
  };
  std::optional<VersionInTransaction> version_in_transaction_;
  // The answer of newest_episode_id_since for a `since` and any later one, as the episodes
  // stood inside a write transaction with nothing but the store's own accounted writes since
  // (`changes`, moved on by each of them): a turn's episode write then needs no read of its
  // predecessor, the store having written it. An episode written otherwise drops it. It holds
  // on past the store's commit() (`transaction_ends` then moved on with it) into a later write
  // transaction whose data `version` is still this one's: no other connection committed.
  struct NewestEpisode {
    struct Row {
      std::optional<Uuid> id;
      std::int64_t timestamp = 0;
      std::int64_t rowid = 0;
    };
    std::int64_t since = 0;
    std::optional<Row> row;  // none: no episode at or past `since`
    std::uint64_t transaction_ends = 0;
    std::int64_t changes = 0;
    std::int64_t version = 0;
  };
  std::optional<NewestEpisode> newest_episode_;
  bool newest_episode_holds(std::int64_t since);
  // After an accounted write that found the answer current, put the episode row it inserted.
  void put_newest_episode(const std::optional<Uuid>& id, std::int64_t timestamp,
                          std::int64_t rowid);
  // The last listing of a kind (listed_nodes_by_type), as its rows stood inside a write
  // transaction with nothing but the store's own accounted writes since (`changes`, moved on by
  // each of them): the next listing of that kind takes it, not read again. A write of
  // a node of that kind, or one that may have changed a row's kind, drops it; a rewrite of one of
  // its nodes puts that node's new row in its place. Like the newest episode it holds past the
  // store's commit() into a later write transaction whose data `version` is still this one's.
  struct KeptListing {
    ListedNodes listed;
    std::uint64_t transaction_ends = 0;
    std::int64_t changes = 0;
    std::int64_t version = 0;
  };
  std::optional<KeptListing> kept_listing_;
  bool kept_listing_holds(std::string_view kind);
  // After the rewrite of `listed`'s node `index` (kept parsed as `node`, its row `row` with only
  // its payload and time changed): that listing with the node's new row, kept when the new row's
  // place among the others is known.
  void keep_rewritten_listing(ListedNodes listed, std::size_t index,
                              std::shared_ptr<const VeskMemoryNode> node,
                              const store_rows::NodeRow& row);
  // The row of the fact count_fact_reference last counted, as that count wrote it (the writer's
  // own text, its node kept parsed) inside a write transaction with nothing but the store's own
  // accounted writes since: the next count of the same fact reads it from here. Any other write
  // of that row drops it; it holds past the store's commit() as the newest episode does.
  struct CountedFact {
    Uuid id;
    std::int64_t rowid = 0;
    std::shared_ptr<const store_rows::NodeRow> row;
    std::shared_ptr<const VeskMemoryNode> node;
    bool may_hold_note = false;  // of the row's text (see kLookedUp)
    std::uint64_t transaction_ends = 0;
    std::int64_t changes = 0;
    std::int64_t version = 0;
  };
  std::optional<CountedFact> counted_fact_;
  bool counted_fact_holds(const Uuid& id);
  // For the MCP notes' mark: this store among all opened in the process, the writes that may
  // have changed a note, the connection's change count after the last accounted write (while
  // nothing else changed it) and how often something else did.
  std::uint64_t serial_ = next_serial();
  std::uint64_t tagged_writes_ = 0;
  // The same for the failure nodes: the writes of one, and the mark when the index held none.
  std::uint64_t failure_writes_ = 0;
  std::optional<NotesMark> no_failures_;
  // The same for the episodes that name a conversation, with the `since` of the answer of none.
  std::uint64_t named_episode_writes_ = 0;
  std::optional<std::pair<NotesMark, std::int64_t>> no_named_episode_;
  // The same for the session goal last read, with its node's writes.
  struct KeptGoal {
    Uuid id;
    NotesMark mark;
    std::optional<std::string> text;
  };
  std::optional<KeptGoal> kept_goal_;
  std::uint64_t kept_goal_writes_ = 0;
  // The same for each kind's last answer of shared_nodes_by_type_since that held few rows, with
  // the writes of a node of that kind (and those that may change a stored row's kind). It
  // answers a read of the same limit for its `since` and every later one up to its oldest row's
  // time: the rows are the same while the window still holds them all. A rewrite through the
  // store of one of its rows, its new text read back as the node written, puts the row in its
  // new place instead, when that place is known; a new row of the kind, written from a node that
  // its text reads back to, is put in its place among them.
  struct KeptKind {
    NotesMark mark;
    std::int64_t since = 0;
    std::int64_t limit = 0;
    // The rows, newest first: their nodes, times and rowids, and their texts, by which the
    // parsed nodes keep them as asked for again.
    std::vector<std::shared_ptr<const VeskMemoryNode>> nodes;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> rowids;
    std::vector<std::string> payloads;
  };
  static constexpr std::size_t kKinds = EnumNames<NodeKind>::entries.size();
  std::array<std::optional<KeptKind>, kKinds> kept_kinds_;
  std::array<std::uint64_t, kKinds> kind_writes_{};
  // The kinds whose last read answered too many rows to keep: read by their rowids instead.
  std::array<bool, kKinds> many_of_kind_{};
  // Whether `kind`'s kept answer stands as the write `accounted` begins.
  bool kept_kind_current(std::size_t kind, const store_rows::AccountedWrite& accounted);
  // After the rewrite of row `rowid` of `kind` as `row` (`node` its text read back), done while
  // the kind's kept answer stood: that answer with the row in its new place, when it is known.
  void keep_rewritten_kind(std::size_t kind, std::int64_t rowid,
                           std::shared_ptr<const VeskMemoryNode> node,
                           const store_rows::NodeRow& row);
  // The same after a new row `rowid` of `kind` was written as `row` from `node` (its text read
  // back; `keep` the node shared, when the writer has it).
  void keep_new_row_of_kind(std::size_t kind, std::int64_t rowid, const VeskMemoryNode& node,
                            const std::shared_ptr<const VeskMemoryNode>* keep,
                            const store_rows::NodeRow& row);
  // The mark of `writes` (tagged_writes_ or failure_writes_).
  std::optional<NotesMark> mark_of(std::uint64_t writes);
  std::int64_t accounted_changes_ = -1;
  std::uint64_t other_changes_ = 0;
  std::shared_ptr<store_rows::ParsedNodes> parsed_;
  // Moves with every forget_kept_answers of any rows.
  std::uint64_t resets_ = 0;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> attachments_;
  // Set between defer_search_rows() and the end of that transaction.
  // Runs `make` of the deferred rows inside the transaction they were deferred in.
  void make_deferred(void (store_rows::DeferredSearchRows::*make)(velmiros::base::Database&));
  std::shared_ptr<store_rows::DeferredSearchRows> deferred_;
  std::int64_t deferred_rows_changes_ = 0;
  bool keeps_in_transaction_ = false;
  // Whether the open transaction keeps its reads; false (and all forgotten) once it ended
  // without commit().
  bool transaction_keeps_reads();
};

StoreResult<GraphMemoryStore> open_graph_memory_store(const std::filesystem::path& path);
// A store's commit that leaves a write-ahead log of 1,000 pages or more asks a thread of its own
// to checkpoint the file (SQLite's own size; a log of 4,000 pages is checkpointed by the commit
// itself, so it stays bounded). Whether every checkpoint asked for has run by `deadline`.
bool graph_checkpoints_done_by(std::chrono::steady_clock::time_point deadline);
// Creates what is missing and upgrades an older file in place; idempotent.
StoreResult<void> ensure_graph_schema(velmiros::base::Database& db);

// ---- stored columns and searchable text ---------------------------------------------------

// The node's time in Unix seconds: the episode's, runtime state's, trajectory's or failure's
// own time, a mission's creation; `now` for every other kind.
std::int64_t node_timestamp(const VeskMemoryNode& node, std::int64_t now);
// The searchable text of mission, feature, assertion and hand-off nodes.
std::optional<std::string> typed_fts_body(const VeskMemoryNode& node);
// The payload text, cut to its first 400,000 characters.
std::string fts_body_from_payload(std::string_view payload);
// Source, tool, namespace, source tool and message, joined by blanks.
std::string failure_fts_body(const FailureNode& failure);

// ---- snapshots ----------------------------------------------------------------------------

inline constexpr std::string_view kSnapshotSchemaVersion = "1.0";

struct SnapshotEdge {
  Uuid source_id;
  Uuid target_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<Value> metadata;
  bool operator==(const SnapshotEdge&) const = default;
};
VELMIROS_RECORD(SnapshotEdge, source_id, target_id, edge_type, weight, metadata)
inline RecordRules velmiros_record_rules(const SnapshotEdge*) {
  return {.required = {"source_id", "target_id", "edge_type", "weight"}};
}

// An agent's nodes and the edges among them.
struct GraphSnapshot {
  std::string agent_id;
  std::string exported_at;  // RFC 3339, UTC
  std::string schema_version{kSnapshotSchemaVersion};
  std::vector<VeskMemoryNode> nodes;
  std::vector<SnapshotEdge> edges;
};
VELMIROS_RECORD(GraphSnapshot, agent_id, exported_at, schema_version, nodes, edges)
inline RecordRules velmiros_record_rules(const GraphSnapshot*) {
  return {.required = {"agent_id", "schema_version", "nodes", "edges"}};
}
template <>
struct Codec<GraphSnapshot> {
  static std::expected<GraphSnapshot, ReadError> read(const Value& v,
                                                      const velmiros::document::ReadOptions&);
  static Value write(const GraphSnapshot& s, const velmiros::document::WriteOptions&);
};
std::expected<GraphSnapshot, ReadError> graph_snapshot_from_json(std::string_view text);
std::string graph_snapshot_to_json(const GraphSnapshot& snapshot);
// The snapshot as indented JSON (keys sorted, two spaces a level, no final newline), written a
// node and an edge at a time: the same bytes as the whole text parsed and indented, without
// holding the whole graph as one document.
void write_graph_snapshot_indented(const GraphSnapshot& snapshot, std::ostream& out);

// What an agent's exports keep between them (see write_agent_graph_indented); one per agent,
// used by one thread at a time.
class SnapshotTexts;
std::shared_ptr<SnapshotTexts> new_snapshot_texts();
// The bytes `texts` holds: its keys, ids and item texts.
std::size_t snapshot_texts_bytes(const SnapshotTexts& texts);
// The most bytes the lists of the process's exports held at once (those an export holds while it
// runs, and the marks of large graphs' nodes kept between exports) since the last call.
std::size_t take_export_lists_peak_bytes();
// export_agent_graph written by write_graph_snapshot_indented, the same bytes, to the stream
// `open` gives once the graph was read (a failed read opens nothing, with export_agent_graph's
// error): a node or edge stored as it was at the agent's previous export with the same `texts`
// is not parsed and written out again. A node whose stored text, indented as it is, was found
// to be its item's text is written from its row so; any other item's text from then is used.
// What the process cannot keep is not held either: it is read again, in the same read
// transaction, as it is written (a failure of that read fails the export after the stream was
// opened). Beside what is kept, an export holds a byte for each row it reads and the 16 bytes
// of each of its nodes' ids while it runs.
StoreResult<void> write_agent_graph_indented(GraphMemoryStore& store, std::string_view agent_id,
                                             SnapshotTexts& texts,
                                             const std::function<std::ostream&()>& open);

// Adds the snapshot's new nodes and edges in one transaction; what exists stays untouched. A
// failure rolls the whole batch back.
StoreResult<void> import_graph_batch(GraphMemoryStore& store, const GraphSnapshot& snapshot);

struct SnapshotImportError {
  enum class Kind { UnsupportedSchemaVersion, Store };
  Kind kind = Kind::Store;
  std::string detail;  // the version found, or the store's text
  std::string message() const;
};
// The inbox import: checks the schema version, then imports, optionally with foreign-key
// enforcement off around the call so that edges to nodes the store does not hold are kept.
std::expected<void, SnapshotImportError> import_graph_snapshot(GraphMemoryStore& store,
                                                               const GraphSnapshot& snapshot,
                                                               bool foreign_keys_off = false);

// The agent's nodes and the edges among them; `exported_at` is the current time.
StoreResult<GraphSnapshot> export_agent_graph(GraphMemoryStore& store, std::string_view agent_id);

struct DanglingEdge {
  std::string from_id;
  std::string to_id;
  std::string label;
  bool operator==(const DanglingEdge&) const = default;
};

struct GraphValidationReport {
  std::string agent_id;
  std::vector<std::pair<std::string, std::string>> dangling_pairs;
  std::vector<DanglingEdge> dangling_edges;
  std::vector<std::string> orphan_nodes;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t cross_agent_edges = 0;
  bool is_valid = true;
};
// Dangling edges, orphan nodes and edges into other agents' nodes; repairs nothing.
StoreResult<GraphValidationReport> check_agent_graph(GraphMemoryStore& store,
                                                     std::string_view agent_id);
// "graph validation failed before turn" with "; from -> to [label]" per dangling edge.
std::string graph_validation_failure_text(const GraphValidationReport& report);

// ---- full-text search ---------------------------------------------------------------------

// Each word of the free text quoted as a prefix term, joined by " AND "; what a user types can
// never act as full-text syntax.
std::string build_fts_match_query(std::string_view text);
std::string quote_fts_token(std::string_view word);
// Whether an error of the failure search is the full-text engine's own (its text names fts5 or
// a syntax error): recall then finds nothing instead of failing.
bool fts_failure_is_syntax_error(std::string_view error_text);

StoreResult<std::vector<VeskMemoryNode>> search_failures_fts(GraphMemoryStore& store,
                                                             std::string_view agent_id,
                                                             std::string_view query,
                                                             std::int64_t limit);
// Whether the graph may hold a failure node: false only when the kind's index holds none (a
// look that failed says it may). Where it holds none, search_failures_fts finds none; this
// look only reads, so it may join a read transaction of the caller's.
bool graph_may_hold_failures(GraphMemoryStore& store);
StoreResult<std::vector<VeskMemoryNode>> search_nodes_fts(GraphMemoryStore& store,
                                                          std::string_view agent_id,
                                                          std::string_view query,
                                                          std::optional<std::string_view> project,
                                                          std::int64_t limit);

// ---- trajectory rows ----------------------------------------------------------------------

struct TrajectoryRow {
  Uuid id;
  Uuid episode_id;
  std::optional<Uuid> graph_trajectory_node_id;
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> project_id;
  std::int64_t recorded_at = 0;
  TrajectoryOutcome outcome = TrajectoryOutcome::Success;
  std::optional<std::string> vesk_source_hash;
  std::uint64_t duration_ms = 0;
  std::vector<TrajectoryStep> steps;
  std::optional<Value> frame_vars;
  std::optional<float> fitness_delta;
  bool operator==(const TrajectoryRow&) const = default;
};

VELMIROS_RECORD(TrajectoryRow, id, episode_id, graph_trajectory_node_id, agent_id, session_id,
                project_id, recorded_at, outcome, vesk_source_hash, duration_ms, steps, frame_vars,
                fitness_delta)
// The rows as the graph-memory API answers them: an array of objects, keys in byte order,
// absent optionals left out.
nlohmann::json trajectory_rows_to_json_value(const std::vector<TrajectoryRow>& rows);

StoreResult<void> write_trajectory_row(GraphMemoryStore& store, const TrajectoryRow& row);
// The agent's rows, newest first; limit clamped to 1..500.
StoreResult<std::vector<TrajectoryRow>> list_trajectories(GraphMemoryStore& store,
                                                          std::string_view agent_id,
                                                          std::optional<std::int64_t> since,
                                                          std::uint64_t limit);

}  // namespace vesk::memory
