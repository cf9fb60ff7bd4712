// A booted kernel's turns keep the agent's memory graph: each turn writes its episode, chained
// to the one before by a "follows" edge, with the facts said in it; the next turn's prompt
// recalls them; a controls file that switches memory off stops both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/turn_writes/graph_turn_journal.hpp"
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::kernel {
namespace {

using test_support::ScriptedReply;
using testing::TestHome;
namespace vm = vesk::memory;

std::string system_prompt_of(const test_support::ReceivedRequest& request) {
  for (const auto& message : request.json["messages"]) {
    if (message["role"] == "system") return message["content"].get<std::string>();
  }
  return {};
}

class GraphMemoryTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
    types::AgentManifest manifest;
    manifest.name = "archivist";
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    manifest.model.system_prompt = "You are terse.";
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    ASSERT_TRUE(id) << id.error().text();
    id_ = *id;
    id_text_ = base::to_string(id_);
    const auto workspace =
        *kernel_->agents().registry().agent_entry_snapshot(id_)->manifest.workspace;
    std::ofstream(workspace / "notes.txt") << "launch code blue-42";
  }

  void send(std::string message) {
    MessageRequest request;
    request.message = std::move(message);
    auto report = kernel_->dispatch_agent_message(id_, std::move(request));
    ASSERT_TRUE(report) << report.error().text();
  }

  std::vector<vm::VeskMemoryNode> nodes_of(std::string_view kind) {
    auto store = vm::GraphMemoryStore::open(vm::graph_database_path(home_.path(), id_text_));
    EXPECT_TRUE(store) << store.error().text();
    if (!store) return {};
    auto nodes = store->query_nodes_by_type(kind);
    EXPECT_TRUE(nodes) << nodes.error().text();
    return nodes ? *nodes : std::vector<vm::VeskMemoryNode>{};
  }

  TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
  AgentId id_;
  std::string id_text_;
};

TEST_F(GraphMemoryTurnTest, ATurnWritesItsEpisodeAndTheNextTurnRecallsIt) {
  server_.enqueue(
      ScriptedReply::of_tool_calls({{"call_read", "file_read", {{"path", "notes.txt"}}}}));
  server_.enqueue(ScriptedReply::of_text("The note holds the launch code."));
  const auto& counters = runtime::agent_loop_counters();
  const auto told_before = counters.graph_memory_kernel_notify_ok_total.load();
  const auto failed_before = counters.graph_memory_kernel_notify_err_total.load();
  send("I prefer short answers in plain English. Read notes.txt please.");
  // The graph writes follow the reply; their notices come with them.
  ASSERT_TRUE(runtime::finish_deferred_graph_turns(std::chrono::steady_clock::now() +
                                                   std::chrono::seconds(10)));
  // Each write was told to the kernel (episode, fact, trajectory at least), none failed.
  EXPECT_GE(counters.graph_memory_kernel_notify_ok_total.load() - told_before, 3u);
  EXPECT_EQ(counters.graph_memory_kernel_notify_err_total.load(), failed_before);

  auto episodes = nodes_of("episode");
  ASSERT_EQ(episodes.size(), 1u);
  const auto first = episodes[0];
  const auto& first_episode = std::get<vm::EpisodicNode>(first.node_type);
  EXPECT_EQ(first.agent_id, id_text_);
  EXPECT_EQ(first_episode.tools_invoked, std::vector<std::string>{"file_read"});
  EXPECT_FALSE(first_episode.follows_episode_id);
  EXPECT_EQ(first_episode.vitals_gate, "pass");
  // The user's statement became a fact of the episode; the tool pair a trajectory.
  // Beside the agent's MCP readiness (a fact of its own, recorded at its first turn).
  const auto semantic = nodes_of("semantic");
  std::vector<vm::VeskMemoryNode> facts;
  std::size_t readiness_facts = 0;
  for (const auto& node : semantic) {
    if (std::get<vm::SemanticNode>(node.node_type).fact.starts_with("MCP readiness snapshot: ")) {
      ++readiness_facts;
    } else {
      facts.push_back(node);
    }
  }
  EXPECT_EQ(readiness_facts, 1u);
  ASSERT_FALSE(facts.empty());
  const auto& fact = std::get<vm::SemanticNode>(facts[0].node_type);
  EXPECT_EQ(fact.fact, "User said: I prefer short answers in plain English");
  EXPECT_EQ(fact.source_episode_id, base::to_string(first.id));
  ASSERT_EQ(nodes_of("trajectory").size(), 1u);

  server_.enqueue(
      ScriptedReply::of_tool_calls({{"call_again", "file_read", {{"path", "notes.txt"}}}}));
  server_.enqueue(ScriptedReply::of_text("Still blue-42."));
  send("Read it once more.");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(system_prompt_of(requests[0]).find("## RecentAttempts"), std::string::npos);
  const auto prompt = system_prompt_of(requests[2]);
  const auto short_first = base::to_string(first.id).substr(0, 8);
  EXPECT_NE(prompt.find("\n\n## RecentAttempts\n- ep:" + short_first +
                        " tools=file_read trust_gate=pass\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("## KnownFacts\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\n- User said: I prefer short answers in plain English "
                        "[conf=0.85 recur=0 refs=0 src=" +
                        short_first + "]"),
            std::string::npos)
      << prompt;

  episodes = nodes_of("episode");
  ASSERT_EQ(episodes.size(), 2u);
  const auto& second = episodes[0].id == first.id ? episodes[1] : episodes[0];
  EXPECT_EQ(std::get<vm::EpisodicNode>(second.node_type).follows_episode_id,
            base::to_string(first.id));
  auto store = vm::GraphMemoryStore::open(vm::graph_database_path(home_.path(), id_text_));
  ASSERT_TRUE(store);
  auto followed = store->out_neighbors_by_label(second.id, "follows");
  ASSERT_TRUE(followed);
  ASSERT_EQ(followed->size(), 1u);
  EXPECT_EQ((*followed)[0].id, first.id);
  // The fact shown was written back with one more reference.
  const auto shown = nodes_of("semantic");
  const auto it = std::find_if(shown.begin(), shown.end(),
                               [&](const vm::VeskMemoryNode& n) { return n.id == facts[0].id; });
  ASSERT_NE(it, shown.end());
  EXPECT_EQ(std::get<vm::SemanticNode>(it->node_type).reference_count, 1u);
}

// The memory graph is the agent's, not the conversation's: what the user said about themself
// before a session reset is in the prompt of the next session's first turn.
TEST_F(GraphMemoryTurnTest, AFactSaidBeforeASessionResetIsRecalledAfterIt) {
  server_.enqueue(ScriptedReply::of_text("Noted."));
  // No tag of the semantic tagger but its tone: the statement itself becomes the fact.
  send("my favourite colour is ultramarine-7731.");
  ASSERT_TRUE(runtime::finish_deferred_graph_turns(std::chrono::steady_clock::now() +
                                                   std::chrono::seconds(10)));
  ASSERT_TRUE(kernel_->agents().reset_session(id_));

  server_.enqueue(ScriptedReply::of_text("Ultramarine-7731."));
  send("What is my favourite colour?");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto prompt = system_prompt_of(requests[1]);
  EXPECT_NE(prompt.find("\n- User said: my favourite colour is ultramarine-7731 [conf=0.85"),
            std::string::npos)
      << prompt;
}

// The writes and the export that follow a turn's reply do not bring a killed agent's graph
// back.
TEST_F(GraphMemoryTurnTest, KillingTheAgentRightAfterATurnLeavesNoneOfItsGraph) {
  server_.enqueue(ScriptedReply::of_text("Noted."));
  send("I prefer short answers in plain English.");
  ASSERT_TRUE(kernel_->agents().kill_agent(id_));
  ASSERT_TRUE(runtime::finish_graph_memory_exports(std::chrono::seconds(10)));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "agents" / id_text_));
}

TEST_F(GraphMemoryTurnTest, PersonaTraitsOfTheGraphEnterThePrompt) {
  {
    const auto path = vm::graph_database_path(home_.path(), id_text_);
    std::filesystem::create_directories(path.parent_path());
    auto store = vm::GraphMemoryStore::open(path);
    ASSERT_TRUE(store) << store.error().text();
    for (const auto& [name, strength] : {std::pair{"concise", 0.8f}, std::pair{"verbose", 0.09f}}) {
      vm::VeskMemoryNode node;
      node.id = base::new_uuid_v4();
      node.agent_id = id_text_;
      node.memory_category = vm::MemoryCategory::Persona;
      vm::PersonaNode persona;
      persona.trait_name = name;
      persona.strength = strength;
      node.node_type = persona;
      ASSERT_TRUE(store->write_node(node));
    }
  }
  server_.enqueue(ScriptedReply::of_text("Sure."));
  send("Hello there.");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto prompt = system_prompt_of(requests[0]);
  EXPECT_NE(prompt.find("\n\n[Persona traits active: concise (strength=0.80)]"), std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("verbose"), std::string::npos);
}

TEST_F(GraphMemoryTurnTest, ControlsThatSwitchMemoryOffStopRecallAndWrites) {
  home_.write("agents/" + id_text_ + "/.graph-memory/controls.json",
              R"({"memory_enabled": false})");
  server_.enqueue(ScriptedReply::of_text("Noted."));
  send("I prefer short answers in plain English.");
  EXPECT_TRUE(nodes_of("episode").empty());
  EXPECT_TRUE(nodes_of("semantic").empty());
}

// The graph writes of a turn follow its reply; the next turn, sent at once, still recalls them.
TEST_F(GraphMemoryTurnTest, TheNextTurnRecallsWhatTheTurnBeforeItWrote) {
  const std::vector<std::string> likes = {"green tea", "long walks", "quiet mornings"};
  for (const auto& like : likes) {
    server_.enqueue(ScriptedReply::of_text("Noted."));
    send("I prefer " + like + " above all.");
  }
  server_.enqueue(ScriptedReply::of_text("Noted."));
  send("Thanks.");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), likes.size() + 1);
  for (std::size_t turn = 1; turn < requests.size(); ++turn) {
    const auto prompt = system_prompt_of(requests[turn]);
    for (std::size_t said = 0; said < likes.size(); ++said) {
      const bool recalled =
          prompt.find("- User said: I prefer " + likes[said] + " above all") != std::string::npos;
      EXPECT_EQ(recalled, said < turn) << "turn " << turn << ", fact " << said << "\n" << prompt;
    }
  }
}

// A home whose main database journals one turn of an agent whose graph file exists (the turn's
// writer had opened it), as a daemon killed between the turn's two commits leaves it.
class JournalledTurn : public ::testing::Test {
 protected:
  JournalledTurn() : config_(testing::fake_provider_kernel_config(home_, server_)) {
    std::filesystem::create_directories(graph_.parent_path());
    std::filesystem::create_directories(config_.data_dir);
    EXPECT_TRUE(vm::GraphMemoryStore::open(graph_));
    runtime::GraphTurnWrites turn;
    turn.episode.agent_id = agent_;
    turn.episode.session_id = base::to_string(base::new_uuid_v4());
    turn.episode.user_message = "I prefer green tea in the mornings.";
    turn.episode.response = "Noted.";
    entry_ = {.id = base::to_string(base::new_uuid_v4()),
              .agent_id = agent_,
              .payload = runtime::graph_turn_to_json(turn).dump()};
  }

  // Journals the entry when `add`; the number of entries the journal holds.
  std::size_t journal(bool add) {
    auto pool = memory::open_memory_pool(config_.data_dir / "marlquin.db", config_.memory);
    EXPECT_TRUE(pool) << pool.error().text();
    if (!pool) return 0;
    if (add) {
      EXPECT_TRUE(memory::journal_graph_turn(**pool, entry_));
    }
    auto entries = memory::graph_turn_journal(**pool);
    EXPECT_TRUE(entries);
    return entries ? entries->size() : 0u;
  }

  // The graph's episodes and the facts the turn's message makes.
  std::pair<std::size_t, std::size_t> graph_counts() {
    auto store = vm::GraphMemoryStore::open(graph_);
    EXPECT_TRUE(store) << store.error().text();
    if (!store) return {};
    std::size_t facts = 0;
    auto semantic = store->query_nodes_by_type("semantic");
    EXPECT_TRUE(semantic);
    for (const auto& node : *semantic) {
      if (std::get<vm::SemanticNode>(node.node_type)
              .fact.starts_with("User said: I prefer green tea")) {
        ++facts;
      }
    }
    return std::pair(store->query_nodes_by_type("episode")->size(), facts);
  }

  void start_and_stop() {
    auto booted = boot_with_config(config_);
    ASSERT_TRUE(booted) << booted.error().text();
    (*booted)->shutdown();
  }

  TestHome home_;
  test_support::FakeProviderServer server_;
  types::KernelConfig config_;
  const std::string agent_ = base::to_string(base::new_uuid_v4());
  const std::filesystem::path graph_ = vm::graph_database_path(home_.path(), agent_);
  memory::GraphTurnJournalEntry entry_;
};

// A turn whose reply went out and whose graph writes a killed daemon did not finish left its
// journal entry: the next start writes them before any turn, once, and clears the journal; an
// entry whose writes the graph holds already (its removal was lost) writes nothing again.
TEST_F(JournalledTurn, IsWrittenAtTheNextStartOnlyOnce) {
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    EXPECT_EQ(journal(true), 1u);
    start_and_stop();
    EXPECT_EQ(graph_counts(), std::pair(std::size_t{1}, std::size_t{1}));
    EXPECT_EQ(journal(false), 0u);
  }
}

// A start that cannot open the turn's graph keeps the entry, and a later start that can writes
// the turn.
TEST_F(JournalledTurn, StaysWhileItsGraphCannotBeOpened) {
  EXPECT_EQ(journal(true), 1u);
  std::filesystem::remove(graph_);
  std::filesystem::remove(graph_.string() + "-wal");
  std::filesystem::remove(graph_.string() + "-shm");
  std::ofstream(graph_, std::ios::binary) << std::string(4096, 'x');
  start_and_stop();
  EXPECT_EQ(journal(false), 1u);

  std::filesystem::remove(graph_);
  ASSERT_TRUE(vm::GraphMemoryStore::open(graph_));
  start_and_stop();
  EXPECT_EQ(graph_counts(), std::pair(std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(journal(false), 0u);
}

}  // namespace
}  // namespace velmiros::kernel
