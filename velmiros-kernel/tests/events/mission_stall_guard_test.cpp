// One stall-guard pass over real agent graph databases in a temporary home: a running mission
// without recent progress is handed to its orchestrator with its two events, one with a
// progress link from a recent episode keeps running, and agents without the mission switch or
// without a database are left alone.
#include "velmiros/kernel/events/mission_stall_guard.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/events/mission_boot_checks.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::kernel {
namespace {

namespace vm = vesk::memory;
namespace vmi = vesk::mission;

// Gives each test its own home folder, memory substrate and event bus, with helpers that build
// agents, their graph databases and missions. An agent has no database until store_of is called
// for it, and some tests rely on that.
class MissionStallGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running, so the tests can use substrate_
    // without checking it.
    auto opened = memory::open_memory_substrate(home_.path() / "main.db", 0.1f, {});
    ASSERT_TRUE(opened) << opened.error().text();
    substrate_ = *opened;
  }

  AgentEntry agent(bool missions_on) {
    AgentEntry entry;
    entry.id = base::new_uuid_v4();
    entry.manifest.mission.enabled = missions_on;
    return entry;
  }

  vm::GraphMemoryStore store_of(const AgentEntry& entry) {
    // The path is derived from the home folder and the agent's id, which is all the code under
    // test is given to find the same database.
    const auto path = vm::graph_database_path(home_.path(), base::to_string(entry.id));
    std::filesystem::create_directories(path.parent_path());
    return *vm::GraphMemoryStore::open(path);
  }

  // A running mission with one feature "f"; its feature node's id.
  base::Uuid running_mission(vm::GraphMemoryStore& store, const AgentEntry& entry,
                             const std::string& id,
                             vmi::MissionState state = vmi::MissionState::Running) {
    vmi::Mission mission;
    mission.mission_id = id;
    mission.objective_md = "o";
    mission.state = state;
    // Missions are always created just now, yet the one without progress still counts as stalled:
    // a recent creation time does not stand in for progress.
    mission.created_at = std::chrono::system_clock::now();
    vmi::Feature feature;
    // The feature id is built from the mission id, so it stays unique when several missions share
    // one store.
    feature.feature_id = "f-" + id;
    feature.description = "d";
    EXPECT_TRUE(
        vmi::create_mission(store, base::to_string(entry.id), mission, {feature}, std::nullopt));
    // The node's id is looked up after the write by searching all feature nodes for the matching
    // feature id. If none matches, a default id is returned.
    auto features = store.query_nodes_by_type("feature");
    for (const auto& node : *features) {
      if (vmi::node_as_feature(node)->feature_id == feature.feature_id) return node.id;
    }
    return {};
  }

  void progress_episode(vm::GraphMemoryStore& store, const base::Uuid& feature_node,
                        std::int64_t at) {
    vm::VeskMemoryNode episode;
    episode.id = base::new_uuid_v4();
    vm::EpisodicNode payload;
    payload.turn_id = base::new_uuid_v4();
    // Taken in Unix seconds, the unit of the now value handed to the stall pass.
    payload.timestamp = at;
    episode.node_type = payload;
    // This edge, from the episode to the feature node, is what ties the episode to a mission; the
    // episode itself names none.
    episode.edges.push_back({feature_node, std::string(vmi::kProgressFor)});
    ASSERT_TRUE(store.write_node(episode));
  }

  // Declared first and so destroyed last: the folder outlives the substrate whose database lies in
  // it.
  test_support::TestDir home_;
  std::shared_ptr<memory::MemorySubstrate> substrate_;
  std::shared_ptr<EventBus> bus_ = new_event_bus();
};

TEST_F(MissionStallGuardTest,
       StalledRunningMissionGoesToTheOrchestratorAndProgressKeepsOneRunning) {
  // Read once and used both for the episode times and for the pass, so a slow run cannot move an
  // episode across the edge of the window.
  const std::int64_t now = base::now_unix_seconds();
  const AgentEntry worker = agent(true);
  auto store = store_of(worker);
  running_mission(store, worker, "stalled");
  const auto advanced = running_mission(store, worker, "moving");
  progress_episode(store, advanced, now - 60);
  const auto old = running_mission(store, worker, "old-progress");
  // One second older than the window allows, so the link exists but no longer counts as progress.
  progress_episode(store, old, now - kStallWindowSeconds - 1);
  const AgentEntry switched_off = agent(false);
  auto other = store_of(switched_off);
  // This mission has no progress either, so only the agent's switch can keep it running.
  running_mission(other, switched_off, "ignored");

  // Subscribed before the pass, since events published earlier would not reach this receiver.
  auto receiver = bus_->subscribe_all();
  // The context holds plain pointers to the mission store and the bus, which the fixture keeps
  // alive throughout the pass.
  const StallGuardContext context{home_.path(), &substrate_->missions(), bus_.get()};
  // The third agent has no database at all, and the pass must still succeed.
  ASSERT_TRUE(run_mission_stall_pass(context, {worker, switched_off, agent(true)}, now));

  const std::string worker_id = base::to_string(worker.id);
  // Loads the mission from the database again on each call, so it shows what the pass has stored.
  auto state_of = [&](vm::GraphMemoryStore& s, const std::string& agent_id, const char* id) {
    return vmi::load_mission_subgraph(s, agent_id, id)->mission.state;
  };
  EXPECT_EQ(state_of(store, worker_id, "stalled"), vmi::MissionState::OrchestratorTurn);
  EXPECT_TRUE(vmi::load_mission_subgraph(store, worker_id, "stalled")
                  ->mission.last_orchestrator_turn_at.has_value());
  EXPECT_EQ(state_of(store, worker_id, "moving"), vmi::MissionState::Running);
  EXPECT_EQ(state_of(store, worker_id, "old-progress"), vmi::MissionState::OrchestratorTurn);
  EXPECT_EQ(state_of(other, base::to_string(switched_off.id), "ignored"),
            vmi::MissionState::Running);

  std::vector<std::string> events;
  while (auto event = receiver.try_recv()) {
    // Mission events go to everyone, from the agent that owns the mission.
    EXPECT_TRUE(std::holds_alternative<EventTarget::Broadcast>(event->target.value));
    EXPECT_EQ(event->source, worker.id);
    std::string text;
    types::serialize_mission_event(std::get<types::MissionEvent>(event->payload), text);
    // The old-progress mission sends events too. The quotes in the pattern limit the match to the
    // mission id "stalled", and the reason text with stall_guard does not match by itself.
    if (text.find("\"stalled\"") != std::string::npos) events.push_back(text);
  }
  // The list is not sorted, so the order is checked as well: the override comes before the state
  // change.
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"event":"orchestrator_override","mission_id":"stalled","reason":"stall_guard: insufficient progress in window"})",
          R"({"event":"mission_state_changed","mission_id":"stalled","from":"running","to":"orchestrator_turn"})"}));
}

TEST_F(MissionStallGuardTest, BootAnnouncesEveryMissionToResumeOfAMissionAgentOnly) {
  const AgentEntry worker = agent(true);
  auto store = store_of(worker);
  running_mission(store, worker, "run");
  running_mission(store, worker, "held", vmi::MissionState::Paused);
  running_mission(store, worker, "turn", vmi::MissionState::OrchestratorTurn);
  // The only mission of this agent that must not be announced: the expected list below has the
  // running, paused and orchestrator-turn ones.
  running_mission(store, worker, "asking", vmi::MissionState::AwaitingInput);
  const AgentEntry switched_off = agent(false);
  auto other = store_of(switched_off);
  running_mission(other, switched_off, "ignored");

  auto receiver = bus_->subscribe_all();
  emit_mission_resume_required(home_.path(), substrate_->missions(), *bus_,
                               {worker, switched_off, agent(true)});

  std::vector<std::string> events;
  while (auto event = receiver.try_recv()) {
    // Mission events go to everyone, from the agent that owns the mission.
    EXPECT_TRUE(std::holds_alternative<EventTarget::Broadcast>(event->target.value));
    EXPECT_EQ(event->source, worker.id);
    std::string text;
    types::serialize_mission_event(std::get<types::MissionEvent>(event->payload), text);
    events.push_back(text);
  }
  // Sorting makes the check independent of the order in which missions are announced. The texts
  // are alike up to the mission id, so they end up as held, run, turn.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"event":"mission_resume_required","mission_id":"held","objective_preview":"o","last_state":"paused"})",
          R"({"event":"mission_resume_required","mission_id":"run","objective_preview":"o","last_state":"running"})",
          R"({"event":"mission_resume_required","mission_id":"turn","objective_preview":"o","last_state":"orchestrator_turn"})"}));
}

TEST_F(MissionStallGuardTest, MigrationSmokeLogsOnlyForADatabaseThatExists) {
  // The mission switch is off, which does not matter here, because the smoke check receives only a
  // home folder and an agent id.
  const AgentEntry fine = agent(false);
  auto store = store_of(fine);
  running_mission(store, fine, "m");
  const std::string broken = base::to_string(base::new_uuid_v4());
  const auto broken_path = vm::graph_database_path(home_.path(), broken);
  std::filesystem::create_directories(broken_path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // check opens the file.
  std::ofstream(broken_path) << "this is not a database, only text long enough to be read";

  // Starts after the setup, so the records come from the smoke checks alone.
  base::LogCapture log;
  // An id without a database must leave the log empty. This has to run first, because the next
  // call adds records.
  run_mission_migration_smoke(home_.path(), base::to_string(base::new_uuid_v4()));
  EXPECT_TRUE(log.records().empty());
  run_mission_migration_smoke(home_.path(), broken);
  run_mission_migration_smoke(home_.path(), base::to_string(fine.id));
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  // The warning comes from the text file, which cannot be opened as a database. No query failure
  // may be logged for either database, so the healthy one was read without trouble.
  EXPECT_TRUE(log.contains(base::LogLevel::warn, "mission migration smoke: open failed"));
  EXPECT_FALSE(log.contains(base::LogLevel::warn, "mission query failed"));
}

}  // namespace
}  // namespace velmiros::kernel
