// A turn's graph writes after its reply: what its journal entry holds writes again what the turn
// wrote, and only once; one agent's turns are written in their order.
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"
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

GraphTurnWrites preference_turn() {
  GraphTurnWrites turn;
  turn.episode = EpisodeRecord{.agent_id = "",
                               .session_id = "5f0c2c1e-0000-4000-8000-000000000001",
                               .user_message = "I prefer short answers in plain English.",
                               .response = "Understood, I will keep it short.",
                               .tools_used = {"file_read", "shell_exec"},
                               .tags = {"trace_id:t-1", "tool:file_read"},
                               .trace_id = "t-1",
                               .project_id = "proj",
                               .trace_event = nlohmann::json{{"trace_id", "t-1"}, {"eco", 2}},
                               .vitals_gate = "pass",
                               .vitals_phase = "answer",
                               .vitals_trust = 0.8125f};
  turn.fact_tags = {"trace_id:t-1"};
  turn.tool_calls = 7;
  turn.auto_submit_patterns = false;
  turn.trajectory = TrajectoryRecord{
      .session_id = "5f0c2c1e-0000-4000-8000-000000000001",
      .steps = {{"file_read", 12, true, std::nullopt}, {"shell_exec", 30, false, "exit 1"}},
      .duration_ms = 42,
      .outcome = "partial_success",
      .frame_vars = nlohmann::json{{"vitals_trust", 0.8125}}};
  return turn;
}

GraphTurnWrites plain_turn() {
  GraphTurnWrites turn;
  turn.episode.session_id = "5f0c2c1e-0000-4000-8000-000000000002";
  turn.episode.user_message = "Hello there.";
  turn.episode.response = "Hi.";
  return turn;
}

class DeferredGraphTurnTest : public ::testing::Test {
 protected:
  // The passes the writes started, and their exports, end before the test's homes go: the
  // homes are the fixture's, removed only after this.
  void TearDown() override { EXPECT_TRUE(finish_graph_memory_exports(20s)); }

  const test_support::TestDir& new_home() { return homes_.emplace_back(); }

  std::shared_ptr<AgentGraphMemoryWriter> open_writer(const test_support::TestDir& home) {
    auto opened = AgentGraphMemoryWriter::open(home.path(), agent_, {}, test_env({}));
    EXPECT_TRUE(opened) << opened.error().text();
    (*opened)->begin_turn("5f0c2c1e-0000-4000-8000-000000000001", "proj", "t-1");
    return *opened;
  }

  // The graph's nodes without what differs between two writes of the same turn (ids, times,
  // the links to the episode), persona nodes left out (the background pass writes them).
  std::vector<vm::VeskMemoryNode> nodes(const test_support::TestDir& home) {
    EXPECT_TRUE(finish_graph_memory_exports(10s));
    auto store = vm::GraphMemoryStore::open(vm::graph_database_path(home.path(), agent_));
    EXPECT_TRUE(store) << store.error().text();
    std::vector<vm::VeskMemoryNode> out;
    for (const char* kind : {"episode", "semantic", "procedural", "trajectory"}) {
      auto found = store->query_nodes_by_type(kind);
      EXPECT_TRUE(found) << found.error().text();
      for (auto node : *found) {
        node.id = {};
        if (auto* e = std::get_if<vm::EpisodicNode>(&node.node_type)) {
          e->turn_id = {};
          e->timestamp = 0;
          e->follows_episode_id.reset();
        } else if (auto* f = std::get_if<vm::SemanticNode>(&node.node_type)) {
          f->source_turn_id = {};
          f->source_episode_id.clear();
        } else if (auto* t = std::get_if<vm::TrajectoryNode>(&node.node_type)) {
          t->episode_id = {};
          t->recorded_at = 0;
          for (auto& step : t->steps) step.timestamp_ms = 0;
        }
        out.push_back(std::move(node));
      }
    }
    return out;
  }

  static bool same_nodes(std::vector<vm::VeskMemoryNode> a, std::vector<vm::VeskMemoryNode> b) {
    if (a.size() != b.size()) return false;
    for (const auto& node : a) {
      auto it = std::find(b.begin(), b.end(), node);
      if (it == b.end()) return false;
      b.erase(it);
    }
    return true;
  }

  std::deque<test_support::TestDir> homes_;
  const std::string agent_ = base::to_string(base::new_uuid_v4());
};

// A turn written again after a restart reads its facts from the message it read them from; an
// entry journalled before that message was kept reads them from the episode's.
TEST_F(DeferredGraphTurnTest, TheMessageTheFactsAreReadFromTravelsInTheJournal) {
  auto turn = plain_turn();
  turn.facts_user_message = "Move the report; plan it.";
  auto again = graph_turn_from_json(graph_turn_to_json(turn));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->facts_user_message, "Move the report; plan it.");
  auto older = graph_turn_to_json(plain_turn());
  older.erase("facts_user_message");
  auto read_older = graph_turn_from_json(older);
  ASSERT_TRUE(read_older);
  EXPECT_EQ(read_older->facts_user_message, std::nullopt);
}

TEST_F(DeferredGraphTurnTest, AJournalledTurnIsWrittenAgainAsTheTurnWroteItAndOnlyOnce) {
  for (auto turn : {preference_turn(), plain_turn()}) {
    turn.episode.agent_id = agent_;
    SCOPED_TRACE(turn.episode.user_message);
    // The journal's form gives back the same turn.
    auto again = graph_turn_from_json(graph_turn_to_json(turn));
    ASSERT_TRUE(again);
    EXPECT_EQ(graph_turn_to_json(*again), graph_turn_to_json(turn));

    // The daemon that lived: the writes after the reply, with the entry's mark.
    const auto& lived = new_home();
    auto deferred = DeferredGraphTurn::defer(open_writer(lived), turn, test_env({}));
    ASSERT_TRUE(deferred);
    const auto payload = deferred->journal_payload();
    std::vector<std::string> done;
    DeferredGraphTurn::start(std::move(deferred), "entry-1",
                             [&](const std::string& id) { done.push_back(id); });
    ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(done, std::vector<std::string>{"entry-1"});
    const auto written = nodes(lived);
    EXPECT_FALSE(written.empty());

    // The daemon killed after the turn's main commit and before its graph commit: its graph
    // (opened by the turn, so there) lacks the writes; the next start does them from the entry.
    const auto& killed = new_home();
    open_writer(killed);
    EXPECT_TRUE(nodes(killed).empty());
    EXPECT_EQ(redo_graph_turn(killed.path(), agent_, "entry-1", payload), GraphTurnRedo::done);
    EXPECT_TRUE(same_nodes(nodes(killed), written));
    // Killed again before the entry was removed: the mark keeps the writes from a second time.
    EXPECT_EQ(redo_graph_turn(killed.path(), agent_, "entry-1", payload), GraphTurnRedo::done);
    EXPECT_TRUE(same_nodes(nodes(killed), written));
    // Likewise where the graph committed and only the entry's removal was lost.
    EXPECT_EQ(redo_graph_turn(lived.path(), agent_, "entry-1", payload), GraphTurnRedo::done);
    EXPECT_TRUE(same_nodes(nodes(lived), written));
    // Another entry is another turn.
    EXPECT_EQ(redo_graph_turn(lived.path(), agent_, "entry-2", payload), GraphTurnRedo::done);
    EXPECT_GT(nodes(lived).size(), written.size());
  }
}

TEST_F(DeferredGraphTurnTest, EntriesThatCannotBeDoneAgainWriteNothing) {
  const auto& home = new_home();
  const auto payload = graph_turn_to_json(plain_turn()).dump();
  // No graph: the agent went with it; nothing is made for it.
  EXPECT_EQ(redo_graph_turn(home.path(), agent_, "e", payload), GraphTurnRedo::graph_gone);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "agents" / agent_));
  open_writer(home);
  for (std::string bad : {"", "not json", "[]", R"({"episode":{}})"}) {
    EXPECT_EQ(redo_graph_turn(home.path(), agent_, "e", bad), GraphTurnRedo::unreadable) << bad;
  }
  EXPECT_TRUE(nodes(home).empty());
}

// The pass a turn's writes start (the persona axes its tools move) runs after those writes,
// when they follow a reply, without holding them up: their commit is told before the pass has
// written, and the pass then leaves the persona node that the pass after writes made at once
// leaves.
TEST_F(DeferredGraphTurnTest, WritesAfterAReplyLeaveTheirPassToTheBackgroundWhichWritesTheSame) {
  const auto& at_once = new_home();
  const auto& after_reply = new_home();
  auto at_once_writer = open_writer(at_once);
  auto deferred_writer = open_writer(after_reply);
  // The agent's persona node as a file's reader sees it now, without what differs between two
  // writes (id, time).
  auto persona_now = [&](const test_support::TestDir& home) -> std::optional<vm::PersonaNode> {
    auto store = vm::GraphMemoryStore::open(vm::graph_database_path(home.path(), agent_));
    EXPECT_TRUE(store) << store.error().text();
    auto found = store->query_nodes_by_type("persona");
    EXPECT_TRUE(found) << found.error().text();
    if (!found || found->size() != 1) return std::nullopt;
    auto persona = std::get<vm::PersonaNode>(found->front().node_type);
    persona.last_evolved.clear();
    return persona;
  };
  int step = 0;
  for (auto turn : {preference_turn(), plain_turn(), preference_turn()}) {
    SCOPED_TRACE(++step);
    turn.episode.agent_id = agent_;
    write_graph_turn(*at_once_writer, turn, test_env({}));
    ASSERT_TRUE(finish_graph_memory_exports(10s));
    const auto expected = persona_now(at_once);
    ASSERT_TRUE(expected);
    // Each pass stores the axes twice: the graph extractor's snapshot, then the turn's own.
    EXPECT_EQ(expected->evolution_cycle, static_cast<std::uint32_t>(2 * step));

    std::optional<vm::PersonaNode> seen_when_done;
    DeferredGraphTurn::start(DeferredGraphTurn::defer(deferred_writer->clone(), turn, test_env({})),
                             "entry-" + std::to_string(step), [&](const std::string&) {
                               seen_when_done = persona_now(after_reply);
                             });
    ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 10s));
    // Told done, the writes had not waited for their pass: its axis snapshots came after.
    ASSERT_TRUE(seen_when_done || step == 1);
    if (seen_when_done) {
      EXPECT_LT(seen_when_done->evolution_cycle, expected->evolution_cycle);
    }
    // The pass has the persona written and the agent's export refreshed.
    ASSERT_TRUE(finish_graph_memory_exports(10s));
    EXPECT_EQ(persona_now(after_reply), expected);
    std::ifstream in(graph_memory_export_path(after_reply.path(), agent_, test_env({})));
    const std::string exported{std::istreambuf_iterator<char>(in), {}};
    std::ostringstream fresh;
    ASSERT_TRUE(write_graph_memory_snapshot(after_reply.path(), agent_,
                                            [&]() -> std::ostream& { return fresh; }));
    const auto without_time = [](std::string text) {
      const auto at = text.find("\"exported_at\": \"");
      if (at != std::string::npos) text.erase(at, text.find('"', at + 16) + 1 - at);
      return text;
    };
    EXPECT_FALSE(exported.empty());
    EXPECT_EQ(without_time(exported), without_time(fresh.str()));
  }
}

// Turns handed over back to back, none waiting for the one before: written in their order.
TEST_F(DeferredGraphTurnTest, OneAgentsTurnsAreWrittenInTheirOrder) {
  const auto& home = new_home();
  auto writer = open_writer(home);
  std::mutex mutex;
  std::vector<std::string> done;
  constexpr int kTurns = 24;
  for (int i = 0; i < kTurns; ++i) {
    auto turn = plain_turn();
    turn.episode.agent_id = agent_;
    turn.episode.tools_used = {"tool_" + std::to_string(i)};
    DeferredGraphTurn::start(DeferredGraphTurn::defer(writer->clone(), turn, test_env({})),
                             "entry-" + std::to_string(i), [&](const std::string& id) {
                               std::lock_guard lock(mutex);
                               done.push_back(id);
                             });
  }
  ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 20s));
  ASSERT_TRUE(finish_graph_memory_exports(10s));
  ASSERT_EQ(done.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) EXPECT_EQ(done[i], "entry-" + std::to_string(i));

  auto store = vm::GraphMemoryStore::open(vm::graph_database_path(home.path(), agent_));
  ASSERT_TRUE(store);
  auto episodes = store->query_nodes_by_type("episode");
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->size(), static_cast<std::size_t>(kTurns));
  std::map<std::string, std::vector<std::string>> tools_of;
  for (const auto& node : *episodes) {
    tools_of[base::to_string(node.id)] = std::get<vm::EpisodicNode>(node.node_type).tools_invoked;
  }
  // The rows in the order they were stored.
  auto rows = store->database().prepare(
      "SELECT id FROM vesk_graph_nodes WHERE node_type = 'episode' ORDER BY rowid");
  ASSERT_TRUE(rows);
  std::vector<std::vector<std::string>> stored;
  while (true) {
    auto row = rows->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    stored.push_back(tools_of[rows->column_text(0)]);
  }
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) {
    EXPECT_EQ(stored[i], std::vector<std::string>{"tool_" + std::to_string(i)});
  }
}

// What a turn reports after its episode runs once the commit holds the episode: a reader of its
// own opening the graph then finds it, and the wait for the turns' writes waits for the report.
TEST_F(DeferredGraphTurnTest, TheReportAfterTheEpisodeFindsItCommitted) {
  const auto& home = new_home();
  auto writer = open_writer(home);
  std::atomic<int> reports{0};
  std::atomic<std::size_t> seen{0};
  for (int i = 0; i < 3; ++i) {
    auto turn = plain_turn();
    turn.episode.agent_id = agent_;
    turn.after_episode = [&, path = vm::graph_database_path(home.path(), agent_)] {
      auto store = vm::GraphMemoryStore::open(path);
      ASSERT_TRUE(store);
      auto episodes = store->query_nodes_by_type("episode");
      ASSERT_TRUE(episodes);
      seen = std::max(seen.load(), episodes->size());
      ++reports;
    };
    DeferredGraphTurn::start(
        DeferredGraphTurn::defer(writer->clone(), std::move(turn), test_env({})),
        "entry-" + std::to_string(i), {});
  }
  ASSERT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(reports.load(), 3);
  EXPECT_EQ(seen.load(), 3u);
}

// A turn started on a thread making a reply is written there once the reply is out; until then
// its graph holds nothing of it and the agent's next open waits for it.
TEST_F(DeferredGraphTurnTest, ATurnStartedWhileAReplyIsMadeIsWrittenOnItsThreadAfterwards) {
  const auto& home = new_home();
  auto turn = preference_turn();
  turn.episode.agent_id = agent_;
  const auto file = vm::graph_database_path(home.path(), agent_);
  auto episodes_now = [&] {  // a connection of its own, which waits for nothing
    auto db = base::Database::open(file);
    EXPECT_TRUE(db);
    auto count = db->prepare("SELECT COUNT(*) FROM vesk_graph_nodes WHERE node_type = 'episode'");
    EXPECT_TRUE(count && *count->step());
    return count->column_int64(0);
  };
  std::thread::id written_on;
  std::optional<std::thread> next;
  std::atomic<std::int64_t> seen_by_next{-1};
  {
    AfterReply after_reply;
    // The thread the episode is written on announces it.
    auto writer = AgentGraphMemoryWriter::open(
        home.path(), agent_,
        [&](std::string, std::string kind, std::optional<GraphMemoryWriteProvenance>) {
          if (kind == "episode") written_on = std::this_thread::get_id();
        },
        test_env({}));
    ASSERT_TRUE(writer);
    (*writer)->begin_turn("5f0c2c1e-0000-4000-8000-000000000001", "proj", "t-1");
    DeferredGraphTurn::start(DeferredGraphTurn::defer(*writer, turn, test_env({})), "entry-1", {});
    next.emplace([&] {
      auto opened = AgentGraphMemoryWriter::open(home.path(), agent_, {}, test_env({}));
      ASSERT_TRUE(opened);
      // The next turn reads through the agent's store, where the writes are.
      seen_by_next = (*opened)
                         ->with_store([](vm::GraphMemoryStore& store) {
                           auto found = store.query_nodes_by_type("episode");
                           return found ? static_cast<std::int64_t>(found->size()) : -2;
                         })
                         .value_or(-3);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(episodes_now(), 0);
    EXPECT_EQ(seen_by_next.load(), -1);  // still waiting
    after_reply.run();
    EXPECT_EQ(written_on, std::this_thread::get_id());
    // A connection of its own has them once it waits for the file's writes, as every reader
    // of the file does.
    EXPECT_TRUE(vm::wait_for_promised_writes(file));
    EXPECT_EQ(episodes_now(), 1);
    next->join();
    EXPECT_EQ(seen_by_next.load(), 1);
    // Started after run(): the lane's.
    auto later = plain_turn();
    later.episode.agent_id = agent_;
    DeferredGraphTurn::start(DeferredGraphTurn::defer(open_writer(home), later, test_env({})),
                             std::nullopt, {});
  }
  EXPECT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(episodes_now(), 2);
}

// The agent's next turn opens its graph while the writes of the turn before still wait for a
// thread (every one busy with other agents' writes, held up on their graphs): the open waits
// for them, so the next turn reads the graph with them.
TEST_F(DeferredGraphTurnTest, TheAgentsNextOpenWaitsForWritesStillWaitingForAThread) {
  const auto& home = new_home();
  const unsigned busy = std::max(2u, std::thread::hardware_concurrency() / 2) + 1;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch held(busy);
  std::vector<std::thread> holders;
  std::vector<std::shared_ptr<AgentGraphMemoryWriter>> others;
  for (unsigned i = 0; i < busy; ++i) {
    auto opened = AgentGraphMemoryWriter::open(home.path(), base::to_string(base::new_uuid_v4()),
                                               {}, test_env({}));
    ASSERT_TRUE(opened);
    others.push_back(*opened);
    holders.emplace_back([&, writer = *opened] {
      EXPECT_TRUE(writer->with_store([&](vm::GraphMemoryStore&) {
        held.count_down();
        released.wait();
        return true;
      }));
    });
  }
  held.wait();
  for (const auto& writer : others) {
    auto turn = plain_turn();
    turn.episode.agent_id = writer->agent_id();
    DeferredGraphTurn::start(DeferredGraphTurn::defer(writer->clone(), turn, test_env({})),
                             std::nullopt, {});
  }
  auto turn = preference_turn();
  turn.episode.agent_id = agent_;
  DeferredGraphTurn::start(DeferredGraphTurn::defer(open_writer(home), turn, test_env({})),
                           std::nullopt, {});
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    release.set_value();
  });
  auto next = AgentGraphMemoryWriter::open(home.path(), agent_, {}, test_env({}));
  ASSERT_TRUE(next);
  auto episodes = (*next)->with_store([](vm::GraphMemoryStore& store) {
    auto found = store.query_nodes_by_type("episode");
    return found ? found->size() : 0u;
  });
  EXPECT_EQ(episodes, std::optional<std::size_t>(1u));
  releaser.join();
  for (auto& holder : holders) holder.join();
  EXPECT_TRUE(finish_deferred_graph_turns(std::chrono::steady_clock::now() + 20s));
}

// The journal text as the document tree made it: the turn's form with the writer's member,
// dumped by the library.
std::string tree_journal_text(const GraphTurnWrites& turn, const GraphTurnWriterState& writer) {
  auto owed = nlohmann::json::array();
  for (const auto& id : writer.owed_references) owed.push_back(base::to_string(id));
  const auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  nlohmann::json payload = graph_turn_to_json(turn);
  payload["writer"] = {{"session_id", text(writer.session_id)},
                       {"project_id", text(writer.project_id)},
                       {"trace_id", text(writer.trace_id)},
                       {"owed_references", std::move(owed)},
                       {"owed_references_at", writer.owed_references_at}};
  return payload.dump();
}

// A pattern a turn promotes is proposed only where that turn's learning switch allows it (the
// agent's own opt-out and switched-off learning are in it); a turn journalled without the
// switch asks the environment.
TEST_F(DeferredGraphTurnTest, APromotedPatternIsProposedOnlyWhereTheTurnsSwitchAllowsIt) {
  const struct {
    const char* name;
    std::optional<bool> allowed;
    std::map<std::string, std::string, std::less<>> env;
  } cases[] = {
      {"the turn's switch off", false, {}},
      {"no switch kept, the environment's off",
       std::nullopt,
       {{"VESK_AUTO_SUBMIT_PATTERN_PROPOSALS", "off"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = open_writer(new_home());
    base::LogCapture logs;
    // The third observation of the searched web promotes its pattern.
    for (int i = 0; i < 3; ++i) {
      auto turn = plain_turn();
      turn.episode.agent_id = agent_;
      turn.episode.tools_used = {"web_search"};
      turn.auto_submit_patterns = c.allowed;
      write_graph_turn(*writer, turn, test_env(c.env));
    }
    EXPECT_TRUE(logs.contains(base::LogLevel::debug,
                              "auto-submit disabled by policy; skipping pattern_promote proposal"));
    EXPECT_FALSE(logs.contains(base::LogLevel::debug, "auto-submitted pattern_promote"));
  }
}

// A turn's writes come in the order its readers see them: what it taught, its trajectory, then
// the proposal of a pattern it promoted, then the session goal's turn and the background pass.
TEST(GraphTurnWrites, APromotedPatternIsProposedAfterTheTrajectoryAndBeforeTheGoalsTurn) {
  class Recording final : public GraphMemoryWriter {
   public:
    std::vector<std::string> calls;
    std::optional<std::string> record_episode(const EpisodeRecord&) override {
      calls.emplace_back("episode");
      return "e";
    }
    std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
        const EpisodeRecord&) override {
      return {{TurnFact{}}, TurnPatternCandidate{}};
    }
    void record_fact(const TurnFact&, const std::vector<std::string>&,
                     const std::string&) override {
      calls.emplace_back("fact");
    }
    bool record_pattern(const TurnPatternCandidate&, bool) override {
      calls.emplace_back(holding ? "pattern (proposal held)" : "pattern (proposed at once)");
      return true;
    }
    void hold_pattern_proposals() override { holding = true; }
    void submit_held_pattern_proposals() override {
      holding = false;
      calls.emplace_back("proposal");
    }
    void record_trajectory(const TrajectoryRecord&) override { calls.emplace_back("trajectory"); }
    void record_failure(std::string_view, std::string_view, std::string_view) override {}
    void finalize_goal_turn(std::string_view, std::uint32_t) override {
      calls.emplace_back("goal");
    }
    void start_post_turn_pass(bool, std::vector<std::string>) override {
      calls.emplace_back("pass");
    }
    bool holding = false;
  };
  Recording writer;
  auto turn = plain_turn();
  turn.trajectory = TrajectoryRecord{};
  EXPECT_TRUE(write_graph_turn(writer, turn, test_env({})));
  EXPECT_EQ(writer.calls, (std::vector<std::string>{"episode", "fact", "pattern (proposal held)",
                                                    "trajectory", "proposal", "goal", "pass"}));
}

TEST(GraphTurnJournalText, IsTheTreesDumpByteForByte) {
  const std::string odd =
      std::string("quote \" backslash \\ slash / \b\f\n\r\t ") + std::string("\0\x01\x1f\x7f", 4) +
      " caf\xc3\xa9 \xe2\x82\xac \xe2\x80\xa8 " + "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf end";
  const std::string long_text = [] {
    std::string text;
    for (int i = 0; text.size() < 20'000; ++i)
      text += "line " + std::to_string(i) + " \xc3\xa9\"\n";
    return text;
  }();
  struct Case {
    std::string name;
    std::function<void(GraphTurnWrites&)> edit;
  };
  const std::vector<Case> cases = {
      {"plain", [](GraphTurnWrites&) {}},
      {"empty texts",
       [](GraphTurnWrites& t) {
         t.episode = EpisodeRecord{};
         t.episode.vitals_gate = "";
         t.fact_tags = {""};
       }},
      {"odd texts everywhere",
       [&](GraphTurnWrites& t) {
         t.episode.agent_id = odd;
         t.episode.session_id = odd;
         t.episode.user_message = odd;
         t.episode.response = long_text;
         t.episode.tools_used = {odd, "", "shell_exec"};
         t.episode.tags = {odd};
         t.episode.trace_id = odd;
         t.episode.project_id = odd;
         t.episode.trace_event = nlohmann::json{{"z", odd}, {"a", {1, -2, 2.5, nullptr, true}}};
         t.episode.vitals_gate = odd;
         t.episode.vitals_phase = odd;
         t.fact_tags = {odd, odd};
         t.facts_user_message = odd;
         t.trajectory = TrajectoryRecord{.session_id = odd,
                                         .steps = {{odd, 0, false, odd}, {"", 1, true, ""}},
                                         .outcome = odd,
                                         .frame_vars = nlohmann::json{{odd, odd}}};
       }},
      {"largest numbers",
       [](GraphTurnWrites& t) {
         t.tool_calls = UINT32_MAX;
         t.streaming = true;
         t.auto_submit_patterns = true;
         t.trajectory = TrajectoryRecord{.steps = {{"a", UINT64_MAX, true, std::nullopt}},
                                         .duration_ms = UINT64_MAX};
       }},
      {"no steps, no frame", [](GraphTurnWrites& t) { t.trajectory = TrajectoryRecord{}; }},
      {"a trace event that is not an object",
       [](GraphTurnWrites& t) {
         t.episode.trace_event = nlohmann::json("text");
         t.trajectory = TrajectoryRecord{.frame_vars = nlohmann::json::array()};
       }},
      {"a null trace event", [](GraphTurnWrites& t) { t.episode.trace_event = nlohmann::json(); }},
      {"trees of every kind",
       [&](GraphTurnWrites& t) {
         t.episode.trace_event = nlohmann::json{
             {"nested", {{"b", {{"c", nlohmann::json::array()}}}, {"a", nlohmann::json::object()}}},
             {"numbers",
              {0, -1, INT64_MIN, INT64_MAX, UINT64_MAX, 1.0, -0.0, 0.1, 1e300, 2.5e-308,
               std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}},
             {"flags", {true, false, nullptr}},
             {odd, {{odd, {odd, {{"", ""}}}}}},
             {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"},
             {"bytes", nlohmann::json::binary({1, 2, 255}, 7)}};
         t.trajectory = TrajectoryRecord{
             .frame_vars = nlohmann::json{{"compression_semantic_score", 1.0},
                                          {"vitals_trust", static_cast<double>(0.55f)},
                                          {"list", {{{"x", 1u}}, nlohmann::json::array({{}})}}},
             .project_id = odd,
             .vesk_source_hash = "abc123",
             .fitness_delta = -0.15f};
       }},
  };
  const std::vector<float> trusts = {0.8125f,
                                     0.7f,
                                     0.1f,
                                     1.0f,
                                     0.0f,
                                     -0.0f,
                                     -1.5f,
                                     1e-40f,
                                     3.4e38f,
                                     123456789.0f,
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity()};
  const std::optional<std::string> none;
  const std::optional<std::string> session = "5f0c2c1e-0000-4000-8000-000000000001";
  const std::optional<std::string> odd_writer = odd;
  const std::vector<base::Uuid> owed = {base::new_uuid_v4(), base::new_uuid_v4(),
                                        base::new_uuid_v4()};
  const std::vector<GraphTurnWriterState> writers = {
      {none, none, none, {}, 0},
      {session, odd_writer, session, std::span(owed).first(1), 1'734'000'000},
      {odd_writer, none, odd_writer, owed, INT64_MIN},
      {none, session, none, owed, INT64_MAX},
  };
  for (const auto& base_turn : {plain_turn(), preference_turn()}) {
    for (const auto& c : cases) {
      auto turn = base_turn;
      c.edit(turn);
      for (std::size_t w = 0; w < writers.size(); ++w) {
        SCOPED_TRACE(c.name + ", writer " + std::to_string(w));
        EXPECT_EQ(graph_turn_journal_text(turn, writers[w]), tree_journal_text(turn, writers[w]));
      }
      for (float trust : trusts) {
        SCOPED_TRACE(c.name + ", trust " + std::to_string(trust));
        turn.episode.vitals_trust = trust;
        EXPECT_EQ(graph_turn_journal_text(turn, writers[1]), tree_journal_text(turn, writers[1]));
      }
    }
  }
}

// A text the library's dump refuses fails the direct text with the same error, wherever it is.
TEST(GraphTurnJournalText, RefusesWhatTheTreesDumpRefuses) {
  const std::vector<std::string> bad = {"\xff",
                                        "a\xc0\xaf",
                                        "\xed\xa0\x80 surrogate",
                                        "\xf4\x90\x80\x80",
                                        "cut \xe2\x82",
                                        "\x80 lone continuation",
                                        "ok then \xf8\x88\x80\x80\x80"};
  const std::optional<std::string> none;
  const std::vector<
      std::function<void(GraphTurnWrites&, GraphTurnWriterState&, const std::string&)>>
      places = {
          [](GraphTurnWrites& t, GraphTurnWriterState&, const std::string& b) {
            t.episode.user_message = b;
          },
          [](GraphTurnWrites& t, GraphTurnWriterState&, const std::string& b) {
            t.episode.tags = {"fine", b};
          },
          [](GraphTurnWrites& t, GraphTurnWriterState&, const std::string& b) {
            t.episode.trace_event = nlohmann::json{{"k", b}};
            t.episode.user_message = "\xff earlier";  // both bad: the first in key order tells
          },
          [](GraphTurnWrites& t, GraphTurnWriterState&, const std::string& b) {
            t.trajectory = TrajectoryRecord{.steps = {{"tool", 1, false, b}}};
          },
          [](GraphTurnWrites& t, GraphTurnWriterState&, const std::string& b) {
            t.trajectory = TrajectoryRecord{.frame_vars = nlohmann::json{{b, 1}}};
          },
      };
  for (const auto& text : bad) {
    for (std::size_t p = 0; p < places.size(); ++p) {
      SCOPED_TRACE("place " + std::to_string(p));
      auto turn = preference_turn();
      GraphTurnWriterState writer{none, none, none, {}, 0};
      places[p](turn, writer, text);
      std::string tree_error, direct_error;
      try {
        (void)tree_journal_text(turn, writer);  // only the throw is wanted
      } catch (const nlohmann::json::exception& error) {
        tree_error = error.what();
      }
      try {
        (void)graph_turn_journal_text(turn, writer);  // only the throw is wanted
      } catch (const nlohmann::json::exception& error) {
        direct_error = error.what();
      }
      EXPECT_FALSE(tree_error.empty());
      EXPECT_EQ(direct_error, tree_error);
    }
  }
  // In the writer's own texts too.
  const std::optional<std::string> bad_session = bad[0];
  GraphTurnWriterState writer{bad_session, none, none, {}, 0};
  // Only the throw is wanted.
  EXPECT_THROW((void)graph_turn_journal_text(plain_turn(), writer), nlohmann::json::exception);
}

}  // namespace
}  // namespace velmiros::runtime
