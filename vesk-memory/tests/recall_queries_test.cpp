// The snapshot of an agent's recent memory: each kind within its own window, owned by the agent
// or by nobody, cut to its size, newest first, with the caller's values carried through.
#include "vesk/memory/recall_queries.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/applied_turns.hpp"
#include "vesk/memory/memory_node.hpp"

namespace vesk::memory {
namespace {

using velmiros::base::new_uuid_v4;

// Wraps a payload of some kind in a node with a fresh random id, so no two nodes built here share
// one. An empty agent string means the node belongs to nobody.
VeskMemoryNode node(std::string agent, VeskNodeType payload) {
  VeskMemoryNode out;
  out.id = new_uuid_v4();
  out.agent_id = std::move(agent);
  out.node_type = std::move(payload);
  return out;
}

// The random turn id is what later tests compare episodes by. No conversation or tags are set
// here; conversation_episode adds them on top.
VeskMemoryNode episode(std::string agent, std::int64_t at) {
  EpisodicNode payload;
  payload.turn_id = new_uuid_v4();
  payload.timestamp = at;
  return node(std::move(agent), std::move(payload));
}

VeskMemoryNode fact(std::string agent, std::string text) {
  SemanticNode payload;
  payload.fact = std::move(text);
  payload.source_turn_id = new_uuid_v4();
  return node(std::move(agent), std::move(payload));
}

VeskMemoryNode trait(std::string agent, std::string name) {
  PersonaNode payload;
  payload.trait_name = std::move(name);
  return node(std::move(agent), std::move(payload));
}

TEST(MemorySnapshot, TakesEachKindWithinItsWindowOwnedByTheAgentOrNobody) {
  velmiros::test_support::TestDir home;
  // The path lies in a folder for the agent under the test directory, and the folder is made
  // before the store is opened there.
  const auto path = graph_database_path(home.path(), "agent-1");
  std::filesystem::create_directories(path.parent_path());
  auto store = open_graph_memory_store(path);
  ASSERT_TRUE(store) << store.error().text();
  // The clock is read once, so the ages of the episodes keep their exact distances from each other
  // however long the writes take.
  const std::int64_t now = velmiros::base::now_unix_seconds();
  const auto newest = episode("agent-1", now - 10);
  const auto shared = episode("", now - 20);
  // The episodes are written out of time order, so the newest-first result can't come from the
  // order of insertion. The list holds copies, and `newest` and `shared` keep their ids for the
  // checks below.
  for (const auto& written : {episode("agent-1", now - 5000), episode("agent-2", now - 5), shared,
                              newest, episode("agent-1", now - 30), fact("agent-1", "a"),
                              fact("agent-2", "b"), trait("", "curious")}) {
    ASSERT_TRUE(store->write_node(written));
  }
  // The episode 5000 seconds old falls outside the window of 1800, and agent-2's is not ours. That
  // leaves three aged 10, 20 and 30 seconds, and a maximum of 2 cuts off the one aged 30.
  MemorySnapshotLimits limits{.episodic_window_secs = 1800,
                              .episodic_max = 2,
                              .semantic_top_n = 5,
                              .procedural_top_n = 5,
                              .persona_top_n = 5};
  auto snapshot = load_memory_snapshot(*store, "agent-1", limits, std::string("tools"), 7);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->agent_id, "agent-1");
  // Another agent's episode and the one outside the window are left out; two are kept.
  ASSERT_EQ(snapshot->episodes.size(), 2u);
  EXPECT_EQ(snapshot->episodes[0].id, newest.id);
  EXPECT_EQ(snapshot->episodes[1].id, shared.id);
  ASSERT_EQ(snapshot->semantic_facts.size(), 1u);
  EXPECT_EQ(std::get<SemanticNode>(snapshot->semantic_facts[0].node_type).fact, "a");
  EXPECT_TRUE(snapshot->procedures.empty());
  ASSERT_EQ(snapshot->persona_traits.size(), 1u);  // nobody's trait is everybody's
  EXPECT_EQ(snapshot->first_carried, "tools");
  EXPECT_EQ(snapshot->second_carried, 7);

  // A maximum of zero means no episodes, not an unlimited number. The carried values are plain
  // integers this time, so their types are up to the caller.
  limits.episodic_max = 0;
  auto none = load_memory_snapshot(*store, "agent-1", limits, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->episodes.empty());
}

// Every call answered by the store it wraps, but not as the SQL store: related_episodes reads
// every episode through it and filters them itself.
class ScanningStore final : public GraphStore {
 public:
  // Keeps a reference and owns nothing, so the wrapped store has to outlive this object.
  explicit ScanningStore(GraphMemoryStore& store) : store_(store) {}
  StoreResult<void> write_node(const VeskMemoryNode& node) override {
    return store_.write_node(node);
  }
  StoreResult<std::optional<VeskMemoryNode>> read_node(const Uuid& id) override {
    return store_.read_node(id);
  }
  StoreResult<std::vector<VeskMemoryNode>> recent_episodes_since(std::int64_t since,
                                                                 std::int64_t limit) override {
    return store_.recent_episodes_since(since, limit);
  }
  StoreResult<std::vector<VeskMemoryNode>> query_nodes_by_type(std::string_view kind) override {
    return store_.query_nodes_by_type(kind);
  }
  StoreResult<std::vector<VeskMemoryNode>> out_neighbors_by_label(const Uuid& id,
                                                                  std::string_view label) override {
    return store_.out_neighbors_by_label(id, label);
  }
  StoreResult<std::vector<VeskMemoryNode>> in_neighbors_by_label(const Uuid& id,
                                                                 std::string_view label) override {
    return store_.in_neighbors_by_label(id, label);
  }

 private:
  GraphMemoryStore& store_;
};

VeskMemoryNode conversation_episode(std::string agent, std::int64_t at, std::string conversation,
                                    std::vector<std::string> tags) {
  // The payload is edited in place through a reference into the node. std::get can't throw here,
  // because episode() has just stored an EpisodicNode.
  auto out = episode(std::move(agent), at);
  auto& payload = std::get<EpisodicNode>(out.node_type);
  payload.conversation_id = std::move(conversation);
  payload.tags = std::move(tags);
  return out;
}

// Turn ids are unique to each episode, so two equal lists mean the same episodes in the same
// order.
std::vector<Uuid> turn_ids(const std::vector<EpisodicNode>& episodes) {
  std::vector<Uuid> ids;
  for (const auto& e : episodes) ids.push_back(e.turn_id);
  return ids;
}

TEST(RelatedEpisodes, TheIndexedReadTakesWhatTheFullScanTakes) {
  velmiros::test_support::TestDir home;
  auto store = open_graph_memory_store(home.path() / "vesk_memory.db");
  ASSERT_TRUE(store) << store.error().text();
  // Episodes of two conversations and two agents, some tagged, at distinct times; a fact of
  // the same conversation is no episode.
  const std::vector<VeskMemoryNode> written = {
      conversation_episode("agent-1", 100, "c1", {"deploy"}),
      conversation_episode("agent-1", 300, "c1", {}),
      conversation_episode("agent-1", 200, "c2", {"deploy", "db"}),
      conversation_episode("agent-1", 400, "c2", {"db"}),
      conversation_episode("agent-1", 250, "", {"deploy"}),
      conversation_episode("", 350, "c1", {"db"}),
      conversation_episode("agent-2", 500, "c1", {"deploy"}),
      conversation_episode("agent-1", 50, "c1", {"db"}),
      fact("agent-1", "c1"),
  };
  for (const auto& node : written) ASSERT_TRUE(store->write_node(node));
  ScanningStore scanning(*store);
  // A missing conversation and an empty one are separate inputs, and the table has both. It also
  // covers a limit of zero, a conversation nobody wrote, and a search with neither conversation
  // nor tags.
  struct Case {
    std::optional<std::string> conversation;
    std::vector<std::string> tags;
    std::size_t limit;
  };
  const Case cases[] = {
      {"c1", {}, 8},
      {"c1", {}, 2},
      {"c1", {"db"}, 8},
      {"c1", {"db"}, 4},
      {"c2", {"deploy"}, 8},
      {std::nullopt, {"deploy"}, 8},
      {"", {"db", "deploy"}, 3},
      {"nowhere", {}, 8},
      {"c1", {"db"}, 0},
      {std::nullopt, {}, 8},
  };
  // Only agreement between the two reads is checked, not which episodes come back. A change to the
  // selection rules that reaches both paths alike would pass here.
  for (const auto& c : cases) {
    auto indexed = related_episodes(*store, "agent-1", c.conversation, c.tags, c.limit);
    auto scanned = related_episodes(scanning, "agent-1", c.conversation, c.tags, c.limit);
    ASSERT_TRUE(indexed) << indexed.error().text();
    ASSERT_TRUE(scanned) << scanned.error().text();
    EXPECT_EQ(turn_ids(*indexed), turn_ids(*scanned))
        << c.conversation.value_or("(none)") << " " << c.tags.size() << " " << c.limit;
  }
  // The first case reads through the index, the newest first without a sort.
  auto plan = store->database().prepare(
      "EXPLAIN QUERY PLAN SELECT payload FROM vesk_graph_nodes WHERE node_type = 'episode' AND "
      "conversation_id = 'c1' ORDER BY timestamp DESC");
  ASSERT_TRUE(plan);
  std::string steps;
  // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step. The loop ends when a
  // step yields no row.
  while (auto row = plan->step()) {
    if (!*row) break;
    steps += plan->column_text(3) + "\n";
  }
  // The `(conversation_id=?)` part shows that SQLite seeks in the index by conversation instead of
  // walking through all of it. The next check rules out the temporary B-tree SQLite would name if
  // it had to sort the rows for ORDER BY.
  EXPECT_NE(steps.find("idx_vesk_episode_conversation_id (conversation_id=?)"), std::string::npos)
      << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

// A file as the version before this one left it: the episodes' conversations only in their
// payloads, recall's index on the payload's JSON.
constexpr std::string_view kEarlierForm =
    "DROP INDEX idx_vesk_episode_conversation_id; ALTER TABLE vesk_graph_nodes DROP COLUMN "
    "conversation_id; CREATE INDEX idx_vesk_episode_conversation ON vesk_graph_nodes((CASE WHEN "
    "json_valid(payload) THEN json_extract(payload, '$.node_type.conversation_id') END), "
    "timestamp DESC) WHERE node_type = 'episode'; PRAGMA user_version = 4";

// The conversation the earlier index read from a payload.
constexpr std::string_view kPayloadConversation =
    "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.node_type.conversation_id') END";

// Runs a query and flattens its result into text for comparison: a bar after each column and a
// newline after each row, so a single count of zero reads "0|\n". A statement that can't be
// prepared fails the test and yields an empty string.
std::string rows_of(velmiros::base::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().text());
  std::string out;
  while (stmt) {
    auto row = stmt->step();
    if (!row || !*row) break;
    for (int i = 0; i < stmt->column_count(); ++i) out += stmt->column_text(i) + "|";
    out += "\n";
  }
  return out;
}

// Every stored row and value but the conversation column, and the file's indexes.
std::string kept_rows(velmiros::base::Database& db) {
  // The columns are listed by name because the conversation column is absent in the earlier form,
  // and `*` would make the text before and after an upgrade differ. Rowids are included, so
  // renumbered rows would show up too. quote() keeps a NULL apart from an empty string.
  return rows_of(db,
                 "SELECT rowid, id, node_type, payload, timestamp, quote(project_id), "
                 "quote(mission_id), quote(feature_id) FROM vesk_graph_nodes ORDER BY rowid") +
         rows_of(db, "SELECT rowid, * FROM vesk_graph_edges ORDER BY rowid") +
         rows_of(db, "SELECT rowid, * FROM vesk_applied_turns ORDER BY rowid") +
         rows_of(db, "SELECT rowid, node_id, body FROM vesk_nodes_fts ORDER BY rowid");
}

std::string indexes_of(velmiros::base::Database& db) {
  // Each name is followed by a bar. Searches rely on it: `idx_vesk_episode_conversation|` can't
  // match the longer name that ends in `_id`.
  return rows_of(db, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
}

// Whether the window names a conversation is kept while nothing may have added such an episode
// to it: after each change below, for windows asked narrower, wider and again, it answers what
// the index answers on another connection (on the store's own inside its transaction).
TEST(EpisodesNamingAConversation, FollowEveryChangeThatMayNameOneInTheWindow) {
  velmiros::test_support::TestDir home;
  const auto path = home.path() / "vesk_memory.db";
  auto store = open_graph_memory_store(path);
  ASSERT_TRUE(store) << store.error().text();
  // A second connection to the same file, used both to make changes the first store doesn't carry
  // out itself and to give an independent answer to compare with.
  auto other = open_graph_memory_store(path);
  ASSERT_TRUE(other) << other.error().text();
  const auto run = [](GraphMemoryStore& on, const std::string& sql) {
    auto done = on.database().exec(sql);
    // A failed assertion leaves only this lambda, not the test, so the steps after it still run.
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  };
  // Gives the expected answer straight from the table. The comparison `> ''` drops empty names and
  // also NULL ones, since comparing with NULL is never true. The lower bound is inclusive.
  const auto named_in_index = [](GraphMemoryStore& on, std::int64_t since) {
    auto stmt = on.database().prepare(
        "SELECT count(*) FROM vesk_graph_nodes WHERE node_type = 'episode' AND conversation_id > "
        "'' AND timestamp >= ?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_int64(1, since));
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->column_int64(0) > 0;
  };
  // Clears only the column and leaves the names in the payloads. The expected answer is read from
  // the column, so after this no window names a conversation.
  const auto unname_all = [&](GraphMemoryStore& on) {
    run(on, "UPDATE vesk_graph_nodes SET conversation_id = '' WHERE node_type = 'episode'");
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The steps build on each other and can't be reordered: each starts from the rows and the
  // transaction state the one before it left. The names are cleared between the writes so that
  // each new one has to turn an answer of no into yes.
  const std::vector<Step> steps = {
      {"an empty graph", [] {}},
      {"episodes naming none and a fact naming one",
       [&] {
         ASSERT_TRUE(store->write_new_node(episode("agent-1", 150)));
         ASSERT_TRUE(store->write_node(conversation_episode("agent-1", 160, "", {"t"})));
         // The fact only has "c1" as its text. It is not an episode, so it must not count as
         // naming a conversation.
         ASSERT_TRUE(store->write_node(fact("agent-1", "c1")));
       }},
      {"a named episode before every window",
       [&] { ASSERT_TRUE(store->write_new_node(conversation_episode("agent-1", 10, "c1", {}))); }},
      {"its time moved into the windows on the store's connection",
       [&] {
         // The episode moves from time 10, where only the window from 0 sees it, to 250. The
         // windows from 0, 100 and 200 now have to say yes, and those from 300 and 1000 no.
         run(*store, "UPDATE vesk_graph_nodes SET timestamp = 250 WHERE conversation_id = 'c1'");
       }},
      {"the names cleared on the store's connection", [&] { unname_all(*store); }},
      {"a named episode written by the store",
       [&] { ASSERT_TRUE(store->write_node(conversation_episode("agent-1", 300, "c2", {}))); }},
      {"the names cleared by another connection", [&] { unname_all(*other); }},
      {"a named episode written by another connection",
       [&] { ASSERT_TRUE(other->write_node(conversation_episode("agent-1", 220, "c3", {}))); }},
      {"the names cleared again", [&] { unname_all(*store); }},
      {"an unnamed episode given a name by the store",
       [&] {
         // The same node is written twice under one id, first without a name and then with "c4".
         // This covers a name that arrives by changing a known episode instead of adding one.
         auto node = episode("agent-1", 400);
         ASSERT_TRUE(store->write_node(node));
         auto& payload = std::get<EpisodicNode>(node.node_type);
         payload.conversation_id = "c4";
         ASSERT_TRUE(store->write_node(node));
       }},
      {"the names cleared once more", [&] { unname_all(*store); }},
      {"a transaction begun",
       [&] {
         // BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
         run(*store, "BEGIN IMMEDIATE");
         store->keep_reads_in_transaction();
       }},
      {"a named episode written inside it",
       [&] { ASSERT_TRUE(store->write_new_node(conversation_episode("agent-1", 500, "c5", {}))); }},
      {"the transaction rolled back and begun again",
       [&] {
         // The rollback removes the "c5" episode the store has just written, so every window must
         // go back to no. The store is told of it after the ROLLBACK and before the next
         // transaction begins.
         run(*store, "ROLLBACK");
         store->rolled_back();
         run(*store, "BEGIN IMMEDIATE");
         store->keep_reads_in_transaction();
       }},
      {"a name given inside the transaction on the store's connection",
       [&] {
         // Time 400 picks out the episode that was given "c4" earlier and cleared since. The
         // change goes through plain SQL on the store's own connection, inside the open
         // transaction.
         run(*store, "UPDATE vesk_graph_nodes SET conversation_id = 'c6' WHERE timestamp = 400");
       }},
      {"the transaction committed", [&] { ASSERT_TRUE(store->commit()); }},
      {"the names cleared after it", [&] { unname_all(*store); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Another connection can't see uncommitted rows, so while the transaction is open the expected
    // answer has to come from the store's own connection.
    auto& looker = store->database().in_transaction() ? *store : *other;
    // The order matters: 300 is narrower than 200, then 100 and 0 are wider, and 300 comes again
    // after the wider ones. An answer kept from one window and wrongly used for another would show
    // here. No episode is later than 500, so 1000 always expects no.
    for (const std::int64_t since : {200, 300, 100, 0, 300, 1000}) {
      auto named = episode_names_conversation_since(*store, since);
      ASSERT_TRUE(named) << named.error().text();
      EXPECT_EQ(*named, named_in_index(looker, since)) << "since " << since;
    }
  }
}

class EpisodeConversationUpgrade : public testing::Test {
 protected:
  // Writes the rows through the store as it is now, then turns the file back into the earlier
  // form, so each test begins with a file that still needs the upgrade.
  void SetUp() override {
    auto store = open_graph_memory_store(path_);
    ASSERT_TRUE(store) << store.error().text();
    const std::vector<VeskMemoryNode> written = {
        conversation_episode("agent-1", 100, "c1", {"deploy"}),
        conversation_episode("agent-1", 300, "c1", {}),
        conversation_episode("agent-1", 200, "c2", {"deploy", "db"}),
        conversation_episode("agent-1", 250, "", {"deploy"}),
        conversation_episode("", 350, "c1", {"db"}),
        conversation_episode("agent-2", 500, "c1", {"deploy"}),
        conversation_episode("agent-1", 150, "c2", {"db"}),
        fact("agent-1", "c1"),
    };
    for (const auto& node : written) ASSERT_TRUE(store->write_node(node));
    // Links each node to the next, seven edges for eight nodes. With the applied turns below, this
    // gives the other tables rows that an upgrade could lose.
    for (std::size_t i = 1; i < written.size(); ++i) {
      ASSERT_TRUE(store->insert_edge(written[i - 1].id, written[i].id, "follows"));
    }
    for (const char* journal : {"j-1", "j-2", "j-3"}) {
      ASSERT_TRUE(mark_turn_writes_applied(*store, journal));
    }
    auto& db = store->database();
    // An episode written before its payload named a conversation.
    ASSERT_TRUE(
        db.exec("UPDATE vesk_graph_nodes SET payload = json_remove(payload, "
                "'$.node_type.conversation_id') WHERE rowid = 2"));
    // The script drops the index before the column, because SQLite refuses to drop a column that
    // an index uses. Setting user_version to 4 marks the file as one to upgrade at the next open.
    ASSERT_TRUE(db.exec(kEarlierForm));
    ASSERT_EQ(rows_of(db,
                      "SELECT COUNT(*) FROM pragma_table_info('vesk_graph_nodes') WHERE name "
                      "= 'conversation_id'"),
              "0|\n");
    // Taken after the payload edit and the step back, so it describes the file exactly as the
    // upgrade will find it.
    before_ = kept_rows(db);
  }

  // Opens the file as a bare database, without going through the store's opening, so a test can
  // look at the file or change it without upgrading it.
  velmiros::base::Database open_plain() {
    auto db = velmiros::base::Database::open(path_);
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  // Recall's reads over the store give what the full scan gives, and each conversation's
  // episodes read by the column are those the earlier index read, in the same order.
  void expect_recall_as_before(GraphMemoryStore& store) {
    ScanningStore scanning(store);
    // Four conversations, among them the empty one and none at all, each with and without a tag,
    // make eight comparisons of the two reads.
    for (const std::optional<std::string>& conversation :
         {std::optional<std::string>("c1"), std::optional<std::string>("c2"),
          std::optional<std::string>(""), std::optional<std::string>()}) {
      for (const auto& tags : {std::vector<std::string>{}, std::vector<std::string>{"db"}}) {
        auto indexed = related_episodes(store, "agent-1", conversation, tags, 8);
        auto scanned = related_episodes(scanning, "agent-1", conversation, tags, 8);
        ASSERT_TRUE(indexed) << indexed.error().text();
        ASSERT_TRUE(scanned) << scanned.error().text();
        EXPECT_EQ(turn_ids(*indexed), turn_ids(*scanned)) << conversation.value_or("(none)");
      }
    }
    // The empty name is compared as well. An episode with no name at all is NULL on both sides and
    // matches none of the three.
    for (const char* conversation : {"c1", "c2", ""}) {
      const std::string quoted = std::string("'") + conversation + "'";
      EXPECT_EQ(rows_of(store.database(),
                        "SELECT id FROM vesk_graph_nodes WHERE node_type = 'episode' AND "
                        "conversation_id = " +
                            quoted + " ORDER BY timestamp DESC"),
                rows_of(store.database(),
                        "SELECT id FROM vesk_graph_nodes WHERE node_type = 'episode' AND " +
                            std::string(kPayloadConversation) + " = " + quoted +
                            " ORDER BY timestamp DESC"))
          << conversation;
    }
    auto named = episode_names_conversation_since(store, 0);
    ASSERT_TRUE(named) << named.error().text();
    EXPECT_TRUE(*named);
  }

  // Episodes whose column is not what the earlier index read, and rows of another kind that
  // hold a conversation.
  std::string unlike_payloads(velmiros::base::Database& db) {
    // IS NOT treats NULL as an ordinary value, where `<>` would give NULL and miss a row with a
    // name on one side only. The CASE has no ELSE, so rows of another kind are expected to hold
    // NULL.
    return rows_of(db,
                   "SELECT COUNT(*) FROM vesk_graph_nodes WHERE conversation_id IS NOT (CASE "
                   "WHEN node_type = 'episode' THEN " +
                       std::string(kPayloadConversation) + " END)");
  }

  velmiros::test_support::TestDir home_;
  // Built from home_, so it has to be declared after it: members are initialized in the order of
  // their declaration.
  std::filesystem::path path_ = home_.path() / "vesk_memory.db";
  std::string before_;
};

TEST_F(EpisodeConversationUpgrade, KeepsEveryRowAndRecallReadsTheSameEpisodes) {
  {
    auto store = open_graph_memory_store(path_);
    ASSERT_TRUE(store) << store.error().text();
    auto& db = store->database();
    EXPECT_EQ(kept_rows(db), before_);
    EXPECT_EQ(unlike_payloads(db), "0|\n");
    // The episode whose payload names none has none.
    EXPECT_EQ(rows_of(db, "SELECT quote(conversation_id) FROM vesk_graph_nodes WHERE rowid = 2"),
              "NULL|\n");
    const std::string indexes = indexes_of(db);
    EXPECT_NE(indexes.find("idx_vesk_episode_conversation_id|"), std::string::npos) << indexes;
    EXPECT_EQ(indexes.find("idx_vesk_episode_conversation|"), std::string::npos) << indexes;
    expect_recall_as_before(*store);
  }
  // Run again on the file it upgraded: nothing changes.
  std::string upgraded;
  {
    auto db = open_plain();
    // Unlike kept_rows alone, this text includes the conversation column and the index names, so a
    // second run that altered either would be noticed.
    upgraded = kept_rows(db) + indexes_of(db) +
               rows_of(db, "SELECT rowid, quote(conversation_id) FROM vesk_graph_nodes");
    // Puts the number back so the next open runs the upgrade again, this time on a file that
    // already has the column and the index.
    ASSERT_TRUE(db.exec("PRAGMA user_version = 4"));
  }
  {
    auto store = open_graph_memory_store(path_);
    ASSERT_TRUE(store) << store.error().text();
    auto& db = store->database();
    EXPECT_EQ(kept_rows(db) + indexes_of(db) +
                  rows_of(db, "SELECT rowid, quote(conversation_id) FROM vesk_graph_nodes"),
              upgraded);
  }
}

// The version before, opening the file again, writes episodes without the column (and rewrites
// payloads leaving it as it was) and makes its index again: the next open fills the column and
// drops that index once more.
TEST_F(EpisodeConversationUpgrade, WritesOfTheVersionBeforeAreTakenInAtTheNextOpen) {
  { ASSERT_TRUE(open_graph_memory_store(path_)); }
  {
    auto db = open_plain();
    const auto added = conversation_episode("agent-1", 400, "c2", {});
    // The insert leaves the conversation column out, so the new row has NULL there while its
    // payload says "c2".
    auto insert = db.prepare(
        "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES (?1, "
        "'episode', ?2, 400)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, velmiros::base::to_string(added.id)));
    ASSERT_TRUE(insert->bind_text(2, memory_node_to_json(added)));
    ASSERT_TRUE(insert->run());
    ASSERT_TRUE(db.exec(
        "UPDATE vesk_graph_nodes SET payload = json_set(payload, '$.node_type.conversation_id', "
        "'c9') WHERE rowid = 1; CREATE INDEX idx_vesk_episode_conversation ON "
        "vesk_graph_nodes((CASE WHEN json_valid(payload) THEN json_extract(payload, "
        "'$.node_type.conversation_id') END), timestamp DESC) WHERE node_type = 'episode'; "
        "PRAGMA user_version = 4"));
    // Two rows now disagree with their payloads: the inserted one, NULL against "c2", and row 1,
    // whose column still says "c1" while its payload was changed to "c9".
    EXPECT_EQ(unlike_payloads(db), "2|\n");
  }
  auto store = open_graph_memory_store(path_);
  ASSERT_TRUE(store) << store.error().text();
  auto& db = store->database();
  EXPECT_EQ(unlike_payloads(db), "0|\n");
  EXPECT_EQ(indexes_of(db).find("idx_vesk_episode_conversation|"), std::string::npos);
  expect_recall_as_before(*store);
}

// An upgrade that fails part way leaves the file in its earlier form, every row kept; once the
// cause is gone the next open upgrades it.
TEST_F(EpisodeConversationUpgrade, AFailedUpgradeLeavesTheEarlierForm) {
  {
    auto db = open_plain();
    // A table under the new index's name: making the index fails after the column was added.
    ASSERT_TRUE(db.exec("CREATE TABLE idx_vesk_episode_conversation_id (x)"));
  }
  // Tables and indexes share one set of names in SQLite, so the table made above blocks the index,
  // and opening the store has to report the failure.
  EXPECT_FALSE(open_graph_memory_store(path_));
  {
    auto db = open_plain();
    EXPECT_EQ(kept_rows(db), before_);
    // The column is gone again, so the ALTER TABLE that had succeeded was undone along with the
    // step that failed.
    EXPECT_EQ(rows_of(db,
                      "SELECT COUNT(*) FROM pragma_table_info('vesk_graph_nodes') WHERE name "
                      "= 'conversation_id'"),
              "0|\n");
    EXPECT_NE(indexes_of(db).find("idx_vesk_episode_conversation|"), std::string::npos);
    ASSERT_TRUE(db.exec("DROP TABLE idx_vesk_episode_conversation_id"));
  }
  auto store = open_graph_memory_store(path_);
  ASSERT_TRUE(store) << store.error().text();
  // Compared with the rows from before the failed attempt, so neither the failure nor the later
  // upgrade may have changed one.
  EXPECT_EQ(kept_rows(store->database()), before_);
  EXPECT_EQ(unlike_payloads(store->database()), "0|\n");
  expect_recall_as_before(*store);
}

}  // namespace
}  // namespace vesk::memory
