// Several turns' graph writes after their replies share one commit. Whatever comes between them
// (other connections, uses of the writer, quiet, a stop, a reopened writer), the graph ends with
// the rows and full-text rows that a commit per turn leaves; what anyone else reads holds every
// turn handed over; and a daemon killed (or a transaction rolled back) before the shared commit
// gets every turn back from the journal entries it was never told were done.
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/promised_writes.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;
using namespace std::chrono_literals;

// Turn `i` of a conversation: its own words (for the full-text rows), a preference now and then
// (a fact, and a duplicate of an earlier one for the pass to fold), tools (a pattern and a
// trajectory) on some.
GraphTurnWrites turn_of(int i, const std::string& agent) {
  GraphTurnWrites turn;
  turn.episode.agent_id = agent;
  turn.episode.session_id = "5f0c2c1e-0000-4000-8000-000000000001";
  static const char* kWords[] = {"harbour", "lantern", "quartz", "meadow", "ember", "orchid"};
  const std::string word = kWords[i % 6];
  turn.episode.user_message =
      i % 3 == 0 ? "I prefer answers about the " + word + "."
                 : "Tell me about the " + word + " number " + std::to_string(i) + ".";
  turn.episode.response = "The " + word + " is here (" + std::to_string(i) + ").";
  turn.episode.trace_id = "t-" + std::to_string(i);
  turn.fact_tags = {"trace_id:t-" + std::to_string(i)};
  if (i % 2 == 1) {
    turn.episode.tools_used = {"file_read", "shell_exec"};
    turn.tool_calls = 2;
    turn.trajectory = TrajectoryRecord{
        .session_id = turn.episode.session_id,
        .steps = {{"file_read", 12, true, std::nullopt}, {"shell_exec", 30, i % 4 == 1, "exit 1"}},
        .duration_ms = 42,
        .outcome = i % 4 == 1 ? "success" : "partial_success"};
  }
  return turn;
}

// The graph's rows as text, with what differs between two writes of the same turns masked (ids,
// times): nodes, edges and both full-text tables, sorted, read from `file` by a connection of
// its own that waits for nothing (what a killed daemon leaves on disk).
std::vector<std::string> graph_rows(const std::filesystem::path& file) {
  auto db = base::Database::open(file, {.create = false});
  EXPECT_TRUE(db);
  if (!db) return {};
  static const std::regex kIds(
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9]{9,}|"
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  std::vector<std::string> rows;
  const auto read = [&](const char* label, const char* sql) {
    auto stmt = db->prepare(sql);
    ASSERT_TRUE(stmt) << sql;
    while (true) {
      auto row = stmt->step();
      ASSERT_TRUE(row) << sql;
      if (!*row) break;
      std::string text = label;
      for (int c = 0; c < stmt->column_count(); ++c) text += "|" + stmt->column_text(c);
      // The post-turn passes run beside the turns' writes, each over the graph as it finds it:
      // the axis scores they leave hang on how they fell between the turns.
      if (text.find("axis_evolution_snapshot") != std::string::npos) {
        text = std::string(label) + "|axis_evolution_snapshot";
      }
      rows.push_back(std::regex_replace(text, kIds, "#"));
    }
  };
  // Payload times and persona moments carry the clock: the JSON's number fields that hold one
  // are masked by the pattern above; the time columns are left out.
  read("node", "SELECT node_type, payload, project_id FROM vesk_graph_nodes");
  read("edge", "SELECT label, weight FROM vesk_graph_edges");
  read("text",
       "SELECT n.node_type, f.body, f.project_id FROM vesk_nodes_fts f "
       "LEFT JOIN vesk_graph_nodes n ON n.id = f.node_id");
  read("failure",
       "SELECT n.node_type, f.body FROM vesk_failures_fts f "
       "LEFT JOIN vesk_graph_nodes n ON n.id = f.node_id");
  std::sort(rows.begin(), rows.end());
  // The full-text index holds what its rows say.
  for (const char* check : {"INSERT INTO vesk_nodes_fts(vesk_nodes_fts) VALUES('integrity-check')",
                            "INSERT INTO vesk_failures_fts(vesk_failures_fts) "
                            "VALUES('integrity-check')"}) {
    EXPECT_TRUE(db->exec(check)) << check;
  }
  return rows;
}

// The rows one side has and the other lacks, for a failure's message.
std::string difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> only_a, only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  std::string out;
  for (const auto& row : only_a) out += "\n  only here: " + row;
  for (const auto& row : only_b) out += "\n  only expected: " + row;
  return out;
}

std::int64_t episodes_in(base::Database& db) {
  auto count = db.prepare("SELECT COUNT(*) FROM vesk_graph_nodes WHERE node_type = 'episode'");
  EXPECT_TRUE(count && *count->step());
  return count ? count->column_int64(0) : -1;
}

// What `read` finds in `file` through a connection that waits for nothing, looked at again every
// `pause` until `enough` holds for it or `within` has passed: the quiet commit and the merges of
// an idle store run on threads of their own (the alarm's, the commits' executor), which a loaded
// machine may run late.
template <typename Read, typename Enough>
std::int64_t read_within(const std::filesystem::path& file, std::chrono::milliseconds within,
                         std::chrono::milliseconds pause, Read&& read, Enough&& enough) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (true) {
    auto db = base::Database::open(file, {.create = false});
    EXPECT_TRUE(db);
    if (!db) return -1;
    const std::int64_t seen = read(*db);
    if (enough(seen) || std::chrono::steady_clock::now() >= until) return seen;
    std::this_thread::sleep_for(pause);
  }
}

// The episodes in `file`, once there are `expected` or `within` has passed.
std::int64_t episodes_seen_within(const std::filesystem::path& file, std::int64_t expected,
                                  std::chrono::milliseconds within) {
  return read_within(
      file, within, 5ms, [](base::Database& db) { return episodes_in(db); },
      [&](std::int64_t seen) { return seen == expected; });
}

// The segments of the nodes' full-text index in `file`, once fewer than `below` or `within` has
// passed.
std::int64_t index_segments_within(const std::filesystem::path& file, std::int64_t below,
                                   std::chrono::milliseconds within) {
  return read_within(
      file, within, 20ms,
      [](base::Database& db) -> std::int64_t {
        auto count = db.prepare("SELECT COUNT(DISTINCT segid) FROM vesk_nodes_fts_idx");
        EXPECT_TRUE(count && *count->step());
        return count ? count->column_int64(0) : -1;
      },
      [&](std::int64_t seen) { return seen < below; });
}

// How long a C looks, after its Q: well short of the graph export's interval (a second), whose
// read through the writer commits held writes as well and would hide a quiet commit that never
// came.
constexpr auto kQuietCommitLook = 2 * kHeldWritesQuietMost;

class HeldGraphWritesTest : public ::testing::Test {
 protected:
  // The passes and exports the writes started end before the test's homes go: the homes are
  // the fixture's, removed only after this.
  void TearDown() override { EXPECT_TRUE(finish_graph_memory_exports(20s)); }

  const test_support::TestDir& new_home() { return homes_.emplace_back(); }

  std::shared_ptr<AgentGraphMemoryWriter> open_writer(const std::filesystem::path& home) {
    auto opened = AgentGraphMemoryWriter::open(home, agent_, {}, test_env({}));
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return nullptr;
    (*opened)->begin_turn("5f0c2c1e-0000-4000-8000-000000000001", "proj", "t-1");
    return *opened;
  }
  std::filesystem::path file(const test_support::TestDir& home) const {
    return vm::graph_database_path(home.path(), agent_);
  }

  // Hands turn `i` over as a turn does after its reply: on this thread after the reply, or on
  // the agent's lane; keeps its journal entry.
  void hand_over(const std::shared_ptr<AgentGraphMemoryWriter>& writer, int i, bool on_lane) {
    // The turn opens the agent's writer, as every turn does: after the writes of the turn
    // before (which may still wait for the lane).
    auto opened = AgentGraphMemoryWriter::open(writer->home(), agent_, {}, test_env({}));
    ASSERT_TRUE(opened);
    (*opened)->begin_turn("5f0c2c1e-0000-4000-8000-000000000001", "proj", "t-1");
    auto deferred = DeferredGraphTurn::defer(*opened, turn_of(i, agent_), test_env({}));
    ASSERT_TRUE(deferred);
    const std::string id = "entry-" + std::to_string(i);
    {
      std::lock_guard lock(mutex_);
      journal_.emplace_back(id, deferred->journal_payload());
    }
    auto done = [this](const std::string& entry) {
      std::lock_guard lock(mutex_);
      done_.push_back(entry);
      done_on_.push_back(std::this_thread::get_id());
    };
    if (on_lane) {
      DeferredGraphTurn::start(std::move(deferred), id, done);
      return;
    }
    AfterReply after_reply;
    DeferredGraphTurn::start(std::move(deferred), id, done);
    after_reply.run();
  }

  // The journal's entries in their order, and those whose removal was asked for.
  std::vector<std::pair<std::string, std::string>> journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  std::set<std::string> done() {
    std::lock_guard lock(mutex_);
    return {done_.begin(), done_.end()};
  }

  // What commits per turn leave: each entry written again (as a start does) through a graph of
  // its own, one commit each.
  std::vector<std::string> per_turn_commits(
      const std::vector<std::pair<std::string, std::string>>& entries,
      const std::function<void(const std::filesystem::path&, std::size_t)>& between = {}) {
    const auto& home = new_home();
    open_writer(home.path());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(redo_graph_turn(home.path(), agent_, entries[i].first, entries[i].second),
                GraphTurnRedo::done);
      if (between) between(home.path(), i + 1);
    }
    EXPECT_TRUE(finish_graph_memory_exports(10s));
    return graph_rows(file(home));
  }

  // Forgets the journal entries and the done reports of an earlier case.
  void forget_entries() {
    std::lock_guard lock(mutex_);
    journal_.clear();
    done_.clear();
    done_on_.clear();
  }

  std::deque<test_support::TestDir> homes_;
  const std::string agent_ = base::to_string(base::new_uuid_v4());
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> journal_;
  std::vector<std::string> done_;
  std::vector<std::thread::id> done_on_;  // the thread that told each entry done
};

// What comes between the turns, one letter each: T a turn after its reply on this thread, L one
// on the agent's lane, O another connection's open (which must read every turn handed over), R
// a read through the agent's writer (the same), N the next turn's reads for its prompt (the
// same, then the persona line), W a fact written through the writer, Q quiet
// longer than the held writes wait, S a pause shorter than that (the held writes wait longer
// for turns that come further apart), C a reader that waits for nothing after Q (the quiet
// commit has run, or runs within kQuietCommitLook), I idle past kIdleBeforeMerges (the index's
// merges then leave it fewer than 4 segments), P the writer opened again, F the stop's wait for
// the writes.
struct Sequence {
  const char* name;
  const char* steps;
};

TEST_F(HeldGraphWritesTest, EverySequenceEndsWithTheRowsOfACommitPerTurn) {
  const Sequence cases[] = {
      {"one turn", "TF"},
      {"fewer than a commit holds", "TTTF"},
      {"past one commit's turns", "TTTTTTTTTF"},
      {"on the lane", "LLLLLLF"},
      {"lane and reply threads mixed", "TLTLTLTF"},
      {"another connection between", "TTOTOTTOF"},
      {"another connection right after the lane's turn", "LOLOLLOF"},
      {"reads through the writer", "TTRTRTF"},
      {"a write through the writer", "TTWTTWF"},
      {"quiet between", "TTQTTQF"},
      {"committed once quiet", "TQCTTTQCLLQCF"},
      {"committed once quiet after pauses", "TSTSTSTQCF"},
      // Enough quiet commits for the index to merge once the store is idle, and turns after.
      {"quiet commits, then the index merged while idle", "TQCTTQCTQCLQCTQCTTQCIOTQCTF"},
      {"the writer opened again", "TTPTTPF"},
      {"stops between", "TTFTTTFTF"},
      {"everything", "TLOTRWQTPTTTTLOF"},
      // A full batch is committed on another thread while what follows goes on.
      {"a full batch, then the next turn's read", "TTTTTTTTRTTF"},
      {"a full batch, then another connection", "TTTTTTTTOTF"},
      {"a full batch, then a write through the writer", "TTTTTTTTWTF"},
      {"a full batch, then the stop", "TTTTTTTTF"},
      {"a full batch, then the writer opened again", "TTTTTTTTPTF"},
      {"full batches back to back", "TTTTTTTTTTTTTTTTTTF"},
      {"turns a pause apart", "TSTSTSTQTSTOSTF"},
      {"turns a pause apart on the lane", "LSLSLRSLQLF"},
      // The quiet alarm moves on with each turn many times before the store is quiet.
      {"turns a pause apart for many quiet waits", "TSTSTSTSTSTSTSTQCTSTF"},
      {"a full batch on the lane", "LLLLLLLLRLLF"},
      // The next turn's prompt reads every held turn, and its persona line's hand-over of a
      // full batch loses or doubles none.
      {"the prompt's reads before each turn", "NTNTNTNTNTNTNTNTNTNTF"},
      {"a full batch, then the prompt's reads and a reader", "TTTTTTTTNOTTF"},
      {"a full batch, then the prompt's reads on the lane", "LLLLLLLLNLLNLF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_entries();
    const auto& home = new_home();
    auto writer = open_writer(home.path());
    ASSERT_TRUE(writer);
    int turns = 0;
    std::vector<std::size_t> facts_after;  // a W comes after this many turns
    for (const char* step = c.steps; *step; ++step) {
      SCOPED_TRACE(std::string("step ") + std::to_string(step - c.steps) + " " + *step);
      switch (*step) {
        case 'T':
        case 'L':
          hand_over(writer, turns++, *step == 'L');
          break;
        case 'O': {
          // As any other reader of the file opens it.
          ASSERT_TRUE(vm::wait_for_promised_writes(file(home)));
          auto db = base::Database::open(file(home), {.create = false});
          ASSERT_TRUE(db);
          EXPECT_EQ(episodes_in(*db), turns);
          break;
        }
        case 'R': {
          // The lane's turns are read once written, as the agent's next turn reads them.
          auto next = AgentGraphMemoryWriter::open(home.path(), agent_, {}, test_env({}));
          ASSERT_TRUE(next);
          auto seen = (*next)->with_store(
              [](vm::GraphMemoryStore& store) { return episodes_in(store.database()); });
          EXPECT_EQ(seen, std::optional<std::int64_t>(turns));
          break;
        }
        case 'N': {
          // The next turn's prompt: its recall and then the persona line, each through the
          // writer the turn opens.
          auto next = AgentGraphMemoryWriter::open(home.path(), agent_, {}, test_env({}));
          ASSERT_TRUE(next);
          auto seen = (*next)->with_store(
              [](vm::GraphMemoryStore& store) { return episodes_in(store.database()); });
          EXPECT_EQ(seen, std::optional<std::int64_t>(turns));
          (void)(*next)->persona_traits_line();  // read as a prompt reads it
          break;
        }
        case 'W':
          writer->record_fact_with(
              "The user keeps notes in plain text " + std::to_string(facts_after.size()), 0.9f,
              base::new_uuid_v4(), {"notes"}, std::nullopt);
          facts_after.push_back(static_cast<std::size_t>(turns));
          break;
        case 'Q':
          std::this_thread::sleep_for(kHeldWritesQuietMost * 2);
          break;
        case 'S':
          std::this_thread::sleep_for(kHeldWritesQuietMost / 4);
          break;
        case 'C':
          EXPECT_EQ(episodes_seen_within(file(home), turns, kQuietCommitLook), turns);
          break;
        case 'I':
          std::this_thread::sleep_for(kIdleBeforeMerges);
          EXPECT_LT(index_segments_within(file(home), 4, kIdleBeforeMerges + 5s), 4);
          break;
        case 'P':
          writer = open_writer(home.path());
          ASSERT_TRUE(writer);
          break;
        case 'F':
          ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 10s));
          {
            // Everything is on disk for a reader that waits for nothing.
            auto db = base::Database::open(file(home), {.create = false});
            ASSERT_TRUE(db);
            EXPECT_EQ(episodes_in(*db), turns);
          }
          break;
      }
    }
    ASSERT_TRUE(finish_graph_memory_exports(10s));
    const auto entries = journal();
    // Every turn was told done, in its order.
    std::vector<std::string> ids;
    for (const auto& [id, payload] : entries) ids.push_back(id);
    {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(done_, ids);
    }
    const auto expected =
        per_turn_commits(entries, [&](const std::filesystem::path& ref, std::size_t written) {
          for (std::size_t f = 0; f < facts_after.size(); ++f) {
            if (facts_after[f] != written) continue;
            auto w = AgentGraphMemoryWriter::open(ref, agent_, {}, test_env({}));
            ASSERT_TRUE(w);
            (*w)->record_fact_with("The user keeps notes in plain text " + std::to_string(f), 0.9f,
                                   base::new_uuid_v4(), {"notes"}, std::nullopt);
          }
        });
    const auto rows = graph_rows(file(home));
    EXPECT_TRUE(rows == expected) << difference(rows, expected);
  }
}

// An agent's store left without turns for kIdleBeforeCacheRelease empties its page cache; the
// turns after it read and write the file as before, and the graph ends with the rows a commit
// per turn leaves.
// The passes of a batch's turns run after its commit, together: each turn's pass stores the axes
// (the turn's own, and the extractor's tick once a persona row is there), none lost or run
// twice, and the one snapshot's search row is its payload's.
TEST_F(HeldGraphWritesTest, TheBatchsPassesEachMoveTheAxesOnce) {
  for (const int turns : {1, 3, 8, 11}) {
    SCOPED_TRACE(turns);
    const auto& home = new_home();
    auto writer = open_writer(home.path());
    ASSERT_TRUE(writer);
    for (int i = 0; i < turns; ++i) hand_over(writer, i, i % 2 == 1);
    ASSERT_TRUE(finish_graph_memory_exports(20s));
    auto store = vm::GraphMemoryStore::open(file(home));
    ASSERT_TRUE(store) << store.error().text();
    auto personas = store->query_nodes_by_type("persona");
    ASSERT_TRUE(personas && personas->size() == 1u);
    const auto cycle = std::get<vm::PersonaNode>(personas->front().node_type).evolution_cycle;
    EXPECT_GE(cycle, static_cast<std::uint32_t>(turns));
    EXPECT_LE(cycle, static_cast<std::uint32_t>(2 * turns));
    auto db = base::Database::open(file(home), {.create = false});
    ASSERT_TRUE(db);
    auto row = db->prepare(
        "SELECT f.body = n.payload FROM vesk_nodes_fts f JOIN vesk_graph_nodes n ON n.id = "
        "f.node_id WHERE n.node_type = 'persona'");
    ASSERT_TRUE(row);
    auto found = row->step();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(row->column_int64(0), 1);
  }
}

TEST_F(HeldGraphWritesTest, AStoreIdlePastItsTimeEmptiesItsCacheAndTheNextTurnsWriteAsBefore) {
  const auto& home = new_home();
  auto writer = open_writer(home.path());
  ASSERT_TRUE(writer);
  auto cached_kib = [&] {
    return writer->with_store([](vm::GraphMemoryStore& store) {
      int used = 0, highest = 0;
      EXPECT_EQ(sqlite3_db_status(store.database().handle(), SQLITE_DBSTATUS_CACHE_USED, &used,
                                  &highest, 0),
                SQLITE_OK);
      return used / 1024;
    });
  };
  for (int i = 0; i < 4; ++i) hand_over(writer, i, false);
  std::this_thread::sleep_for(kHeldWritesQuietMost * 2);
  ASSERT_EQ(episodes_seen_within(file(home), 4, kQuietCommitLook), 4);
  const auto before = cached_kib();
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 64);
  auto after = before;
  const auto until = std::chrono::steady_clock::now() + kIdleBeforeCacheRelease + 10s;
  while (after && *after >= *before / 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    after = cached_kib();
  }
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before / 4);
  for (int i = 4; i < 7; ++i) hand_over(writer, i, i % 2 == 0);
  ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(finish_graph_memory_exports(10s));
  const auto expected = per_turn_commits(journal());
  const auto rows = graph_rows(file(home));
  EXPECT_TRUE(rows == expected) << difference(rows, expected);
}

// A daemon killed while turns' writes wait for their shared commit: its files as they are at
// that moment (copied without asking anyone for anything) hold the turns it was told were done;
// the next start does the others again from the journal, and nothing is lost or doubled.
TEST_F(HeldGraphWritesTest, AKillBeforeTheSharedCommitLosesNothingAfterTheRedo) {
  for (int held : {1, 2, 3, 5, 6}) {
    SCOPED_TRACE(held);
    forget_entries();
    const auto& home = new_home();
    const auto& killed = new_home();
    auto writer = open_writer(home.path());
    ASSERT_TRUE(writer);
    for (int i = 0; i < held; ++i) hand_over(writer, i, false);
    // The moment of the kill: what was told done, then the files.
    const auto told = done();
    const auto to = file(killed);
    std::filesystem::create_directories(to.parent_path());
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      std::filesystem::copy_file(file(home).string() + suffix, to.string() + suffix,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    for (const auto& id : told) {
      EXPECT_TRUE(std::find_if(journal_.begin(), journal_.end(), [&](const auto& entry) {
                    return entry.first == id;
                  }) != journal_.end());
    }
    // The next start: every entry still in the journal, in its order.
    const auto entries = journal();
    for (const auto& [id, payload] : entries) {
      if (told.count(id)) continue;
      EXPECT_EQ(redo_graph_turn(killed.path(), agent_, id, payload), GraphTurnRedo::done);
    }
    ASSERT_TRUE(finish_graph_memory_exports(10s));
    const auto expected = per_turn_commits(entries);
    const auto after_redo = graph_rows(to);
    EXPECT_TRUE(after_redo == expected) << difference(after_redo, expected);
    // The daemon that lived ends the same.
    ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 10s));
    const auto lived = graph_rows(file(home));
    EXPECT_TRUE(lived == expected) << difference(lived, expected);
  }
}

// The held writes taken back (SQLite ends a transaction on some errors; here raw SQL through the
// writer does): none of their turns is told done, so their entries stay for the next start, and
// the writer goes on with later turns.
TEST_F(HeldGraphWritesTest, HeldWritesRolledBackLeaveTheirEntriesForARedo) {
  const auto& home = new_home();
  auto writer = open_writer(home.path());
  ASSERT_TRUE(writer);
  hand_over(writer, 0, false);
  // Its pass too: one running later would commit the writes held below before the rollback.
  ASSERT_TRUE(finish_graph_memory_exports(10s));
  hand_over(writer, 1, false);
  hand_over(writer, 2, false);
  // The newest episodes as the next turn's recall reads them, twice, so that the store keeps
  // their rows (by rowid) from inside the held transaction.
  const auto recent = [&] {
    std::vector<std::string> ids;
    const auto read = writer->with_store([&](vm::GraphMemoryStore& store) {
      for (int read = 0; read < 2; ++read) {
        auto nodes = store.shared_recent_episodes_since(0, 100);
        EXPECT_TRUE(nodes) << nodes.error().text();
        ids.clear();
        if (nodes) {
          for (const auto& node : *nodes) ids.push_back(base::to_string(node->id));
        }
      }
      return true;
    });
    EXPECT_TRUE(read);
    return ids;
  };
  // Read for the rows the store keeps; the ids are not wanted yet.
  (void)recent();
  // What was told done when the rollback comes: under the store's lock, which every commit
  // takes.
  std::set<std::string> told_before;
  const auto rolled_back = writer->with_store([&](vm::GraphMemoryStore& store) {
    told_before = done();
    return store.database().exec("ROLLBACK").has_value();
  });
  EXPECT_EQ(rolled_back, std::optional<bool>(true));
  // A later turn's rows may take the rowids of those rolled back: what the store reads then is
  // the graph's, not what it kept of the rows that went.
  hand_over(writer, 3, false);
  {
    std::vector<std::string> fresh;
    auto db = vm::GraphMemoryStore::open(file(home));
    ASSERT_TRUE(db);
    auto nodes = db->recent_episodes_since(0, 100);
    ASSERT_TRUE(nodes);
    for (const auto& node : *nodes) fresh.push_back(base::to_string(node.id));
    EXPECT_EQ(recent(), fresh);
  }
  ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 10s));
  const auto told = done();
  EXPECT_TRUE(told.count("entry-0"));
  EXPECT_TRUE(told.count("entry-3"));
  // Turns 1 and 2 were told done only if their commit came before the rollback.
  for (const char* id : {"entry-1", "entry-2"}) {
    EXPECT_EQ(told.count(id), told_before.count(id)) << id;
  }
  // What the graph and its reads hold now agrees with the turns told done (the rolled-back
  // rows are not read back from anything kept).
  auto seen =
      writer->with_store([](vm::GraphMemoryStore& store) { return episodes_in(store.database()); });
  EXPECT_EQ(seen, std::optional<std::int64_t>(static_cast<std::int64_t>(told.size())));
  // The next start does the rest again (the redo finds done ones by their marks).
  for (const auto& [id, payload] : journal()) {
    if (told.count(id)) continue;
    EXPECT_EQ(redo_graph_turn(home.path(), agent_, id, payload), GraphTurnRedo::done);
  }
  ASSERT_TRUE(finish_graph_memory_exports(10s));
  auto db = base::Database::open(file(home), {.create = false});
  ASSERT_TRUE(db);
  EXPECT_EQ(episodes_in(*db), 4);
}

// A full batch's commit is handed over by the next turn (its persona line, or its writes):
// nothing is committed on the thread that made the turns (nobody else asked for the graph
// meanwhile). Enough turns back to back for full batches whatever the first turns' quiet
// commits cut off.
TEST_F(HeldGraphWritesTest, AFullBatchIsNotCommittedOnTheTurnsThread) {
  // With the prompt's reads (the persona line last) between the turns, as with writes only: no
  // commit on the turns' thread.
  for (const bool prompt_reads : {false, true}) {
    SCOPED_TRACE(prompt_reads ? "with the prompt's reads" : "writes only");
    forget_entries();
    const auto& home = new_home();
    auto writer = open_writer(home.path());
    ASSERT_TRUE(writer);
    const std::size_t turns = 3 * kHeldWritesTurns;
    for (std::size_t i = 0; i < turns; ++i) {
      // Read as a prompt reads it; the line is not looked at.
      if (prompt_reads) (void)writer->persona_traits_line();
      hand_over(writer, static_cast<int>(i), false);
    }
    // Not the stop's wait: that would commit on this thread what was not committed yet.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         done().size() < turns && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mutex_);
    ASSERT_EQ(done_.size(), turns);
    for (const auto& thread : done_on_) EXPECT_NE(thread, std::this_thread::get_id());
  }
}

// A shared commit that fails (here a deferred constraint of the writer's connection breaks at
// every commit), whether a full batch's, the quiet one or the stop's: none of its turns is told
// done, the store reads what the graph holds, and the next start's redo gives the rows of a
// commit per turn.
TEST_F(HeldGraphWritesTest, AFailedSharedCommitLeavesEveryEntryForTheRedo) {
  const int cases[] = {1, 3, static_cast<int>(kHeldWritesTurns),
                       static_cast<int>(kHeldWritesTurns) + 1,
                       2 * static_cast<int>(kHeldWritesTurns)};
  for (int turns : cases) {
    SCOPED_TRACE(turns);
    forget_entries();
    const auto& home = new_home();
    auto writer = open_writer(home.path());
    ASSERT_TRUE(writer);
    const auto sql = [&](const char* text) {
      auto ran = writer->with_store(
          [&](vm::GraphMemoryStore& store) { return store.database().exec(text).has_value(); });
      EXPECT_TRUE(ran && *ran) << text;
    };
    sql("CREATE TEMP TABLE broken_parent (id INTEGER PRIMARY KEY)");
    sql("CREATE TEMP TABLE broken_child (parent INTEGER REFERENCES broken_parent(id) "
        "DEFERRABLE INITIALLY DEFERRED)");
    sql("CREATE TEMP TRIGGER broken_commit AFTER INSERT ON main.vesk_graph_nodes "
        "BEGIN INSERT INTO broken_child VALUES (1); END");
    for (int i = 0; i < turns; ++i) hand_over(writer, i, false);
    ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 10s));
    // The turns' passes run behind their writes and fail as theirs did; a daemon that starts
    // again has none of them left.
    EXPECT_TRUE(done().empty());
    auto seen = writer->with_store(
        [](vm::GraphMemoryStore& store) { return episodes_in(store.database()); });
    EXPECT_EQ(seen, std::optional<std::int64_t>(0));
    {
      auto db = base::Database::open(file(home), {.create = false});
      ASSERT_TRUE(db);
      EXPECT_EQ(episodes_in(*db), 0);
    }
    // The next start, with the constraint gone.
    sql("DROP TRIGGER temp.broken_commit");
    const auto entries = journal();
    for (const auto& [id, payload] : entries) {
      EXPECT_EQ(redo_graph_turn(home.path(), agent_, id, payload), GraphTurnRedo::done);
    }
    ASSERT_TRUE(finish_graph_memory_exports(10s));
    const auto expected = per_turn_commits(entries);
    const auto rows = graph_rows(file(home));
    EXPECT_TRUE(rows == expected) << difference(rows, expected);
  }
}

}  // namespace
}  // namespace velmiros::runtime
