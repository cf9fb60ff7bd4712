// What the graph-memory API does to an agent's graph as a whole and to its facts: a consistent
// copy of the file, a restore from one, emptying the graph, the rollback to a snapshot and the
// reset that keep a copy of what they replace, deleting nodes, remembering, forgetting and
// listing facts by scope, the count of nodes of each kind, and the rows the graph view is made
// of.
//
// The deletes, the emptying and the restore are no row writes of the store: each tells the
// store's kept answers that any rows changed once it changed something.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

// A consistent copy of the graph file `live` at `target`, made under SQLite's own read lock;
// the target's folder is made and a file left under its name removed first. The file is opened
// as GraphMemoryStore::open_as_is opens it.
StoreResult<void> copy_graph_file(const std::filesystem::path& live,
                                  const std::filesystem::path& target);

// The graph's nodes, edges, trajectory rows and full-text rows replaced by those of the graph
// file `source`, in one transaction: a failure leaves the graph as it was. Both files hold the
// current schema (GraphMemoryStore::open brings each to it), so that their tables match column
// for column.
StoreResult<void> restore_graph_from(GraphMemoryStore& store, const std::filesystem::path& source);

// Every node and edge deleted in one transaction (what the schema removes with a node goes
// with it); a failure leaves the graph as it was.
StoreResult<void> clear_graph(GraphMemoryStore& store);

// The step of a rollback or a reset that failed, with the store's error.
struct GraphReplaceFailure {
  enum class Step : std::uint8_t {
    OpenLive,    // the live graph could not be opened, made or brought to the current schema
    SafetyCopy,  // the copy of the live graph could not be made: nothing was replaced
    Replace,     // the restore or the emptying failed (also a snapshot that is no graph file),
                 // and left the graph as it was
  };
  Step step = Step::OpenLive;
  StoreResult<void>::error_type error;
};

// The live graph file `live` replaced by the graph file `snapshot`, after a copy of the live one
// was made at `safety_copy`: nothing is replaced without that copy. The live file and a working
// copy of the snapshot are brought to the current schema first (the live one made when
// missing), so that their tables match column for column; the snapshot itself is only read. The
// live store, opened as it is, for what the caller reads next.
std::expected<GraphMemoryStore, GraphReplaceFailure> roll_back_graph(
    const std::filesystem::path& live, const std::filesystem::path& snapshot,
    const std::filesystem::path& safety_copy);

// The live graph file `live` emptied, made first when missing. With `safety_copy`, a copy of the
// graph is made there first and nothing is deleted without it.
std::expected<void, GraphReplaceFailure> reset_graph(
    const std::filesystem::path& live, const std::optional<std::filesystem::path>& safety_copy);

enum class NodeDeleteFailure {
  Busy,          // the transaction could not begin
  NotFound,      // no node has the id
  NotCommitted,  // the delete could not be committed, and was rolled back
};
// Deletes node `id` (its id as stored) in a transaction of its own; the stored text of the node
// removed, none when it could not be read first.
std::expected<std::optional<std::string>, NodeDeleteFailure> delete_graph_node(
    GraphMemoryStore& store, std::string_view id);

// Deletes the nodes of `ids` inside whatever transaction is open, one statement each; an id
// whose delete fails is passed over. How many rows went.
std::uint64_t delete_graph_nodes(GraphMemoryStore& store, const std::vector<std::string>& ids);

// ---- facts (semantic nodes) of one agent ----------------------------------------------------

// A new fact of `agent_id`, written with the given confidence and tags; its node id.
StoreResult<Uuid> remember_fact(GraphMemoryStore& store, std::string_view agent_id,
                                std::string fact, float confidence, std::vector<std::string> tags);
// Deletes the agent's facts whose text is exactly `fact`; how many went.
StoreResult<std::int64_t> forget_fact(GraphMemoryStore& store, std::string_view agent_id,
                                      std::string_view fact);
// Deletes the agent's facts tagged `tag`; how many went.
StoreResult<std::int64_t> delete_facts_tagged(GraphMemoryStore& store, std::string_view agent_id,
                                              std::string_view tag);

struct TaggedFact {
  std::string id;
  std::string fact;
  double confidence = 0;
};
// The agent's newest `limit` facts tagged `tag` whose fact is a text, newest first. Fails only
// when the query cannot be made; a step that fails ends the list.
StoreResult<std::vector<TaggedFact>> facts_tagged(GraphMemoryStore& store,
                                                  std::string_view agent_id, std::string_view tag,
                                                  std::int64_t limit);

// ---- counts -------------------------------------------------------------------------------

struct KindCount {
  std::string kind;  // the kind named in the rows
  std::int64_t count = 0;
};
// The node rows of each kind named by a text, a count below 0 read as 0. A read that fails
// answers the kinds read before it (none when it could not begin).
std::vector<KindCount> count_nodes_by_kind(GraphMemoryStore& store);

// ---- rows as stored, for the graph view ---------------------------------------------------

// A node row's columns as stored, its payload not read.
struct StoredNodeRow {
  std::string id;
  std::string kind;
  std::string payload;
  std::int64_t timestamp = 0;
};
// The newest node rows at or after `since`, at most `limit`. Fails only when the query cannot
// be made; a step that fails ends the list.
StoreResult<std::vector<StoredNodeRow>> recent_node_rows(GraphMemoryStore& store,
                                                         std::int64_t since, std::int64_t limit);
// The rows of the nodes of `ids` that are stored, in the order of `ids`; none when the query
// cannot be made.
std::vector<StoredNodeRow> node_rows_of(GraphMemoryStore& store,
                                        const std::vector<std::string>& ids);

struct StoredEdgeRow {
  std::string from_id;
  std::string to_id;
  std::string label;
};
// Every edge row; a read that fails answers those read before it.
std::vector<StoredEdgeRow> edge_rows(GraphMemoryStore& store);

}  // namespace vesk::memory
