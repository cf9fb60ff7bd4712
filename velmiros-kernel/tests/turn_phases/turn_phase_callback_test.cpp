// The turn phase callback: the watchdog's table, the turn's stream and the event bus.
#include "velmiros/kernel/turn_phases/turn_phase_callback.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/log/log_batch.hpp"
#include "velmiros/base/log/log_file.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/runtime/loop/agent_loop.hpp"

namespace velmiros::kernel {
namespace {

using runtime::StreamChannel;
using runtime::TurnPhase;
using runtime::TurnPhaseKind;
using runtime::stream_events::PhaseChange;

// Keeps spawned tasks until the test runs them, and records what reached the bus.
class FakeTurnKernel : public TurnPhaseKernel {
 public:
  // The flag is fixed for the life of the fake: with true the callback writes to the table, with
  // false the table has to stay empty.
  explicit FakeTurnKernel(bool watchdog) : watchdog_(watchdog) {}

  bool turn_watchdog_enabled() const override { return watchdog_; }
  TurnPhaseTable& turn_phase_table() override { return table_; }
  // Only stores the task, so a test can look at the table, the stream and the bus between the
  // report of a phase and the work it put off.
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void publish_agent_activity(const base::Uuid& agent, const std::string& phase,
                              const std::optional<std::string>& detail) override {
    // One string for each publication, the detail joined on only when there is one: a streaming
    // phase gives the id and "streaming" with no trailing space, so tests can compare whole
    // strings.
    published.push_back(base::to_string(agent) + " " + phase + (detail ? " " + *detail : ""));
  }

  void run_tasks() {
    // The list is moved out before it is run, because a task that spawns another would otherwise
    // grow the vector under the loop. Such a new task waits for the next run_tasks.
    auto pending = std::move(tasks);
    // A moved-from vector is valid but its contents are not specified; clearing it makes the list
    // empty for certain.
    tasks.clear();
    for (auto& task : pending) task();
  }

  std::vector<std::function<void()>> tasks;
  std::vector<std::string> published;

 private:
  bool watchdog_;
  TurnPhaseTable table_;
};

// The literal is well formed, so the parse result is dereferenced without a check.
const base::Uuid kAgent = *base::parse_uuid("0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");

// Takes what is queued at this moment and does not wait: the first empty try_recv ends the loop.
// An event of another kind makes std::get throw, which fails the test.
std::vector<PhaseChange> drain(runtime::StreamEventReceiver& receiver) {
  std::vector<PhaseChange> events;
  while (auto event = receiver.try_recv()) events.push_back(std::get<PhaseChange>(*event));
  return events;
}

// The activity an event on the bus carries, if it is one.
const types::SystemEvent::AgentActivity* activity_of(const Event& event) {
  // Two variants are opened in turn, the payload and then the system event's value; a mismatch at
  // either gives null. The pointer refers into the event, so the event has to outlive it.
  const auto* system = std::get_if<types::SystemEvent>(&event.payload);
  return system ? std::get_if<types::SystemEvent::AgentActivity>(&system->value) : nullptr;
}

TEST(TurnPhaseCallback, ATurnMovesThroughTheTableTheStreamAndTheBus) {
  auto kernel = std::make_shared<FakeTurnKernel>(true);
  auto channel = StreamChannel::make();
  auto callback = make_phase_callback(kernel, kAgent, channel.sender);
  auto& table = kernel->turn_phase_table();
  // Start times are compared with a strict "greater than" below. Without a pause, two phases
  // reported back to back could carry the same time.
  auto tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };

  (*callback)(TurnPhase::thinking());
  // Kept as a snapshot, since its start time is compared after later phases have replaced the
  // entry.
  const auto thinking = table.get(kAgent);
  ASSERT_TRUE(thinking);
  EXPECT_EQ(thinking->kind, TurnPhaseKind::Thinking);
  tick();
  (*callback)(TurnPhase::tool_use("shell"));
  const auto first_tool = table.get(kAgent);
  EXPECT_EQ(first_tool->kind, TurnPhaseKind::ToolUse);
  EXPECT_GT(first_tool->started, thinking->started);
  tick();
  (*callback)(TurnPhase::tool_use("file_read"));
  // A second tool straight after the first changes the detail but not the kind, so the start time
  // stays that of "shell": the time runs over the whole row of tools.
  EXPECT_EQ(table.get(kAgent)->started, first_tool->started) << "one tool phase";
  tick();
  (*callback)(TurnPhase::streaming());
  // A change of kind starts the time anew.
  EXPECT_GT(table.get(kAgent)->started, first_tool->started);
  (*callback)(TurnPhase::done());
  // The end of the turn takes the agent's entry out rather than storing a last phase.
  EXPECT_FALSE(table.contains(kAgent));

  // All five phases are on the stream, in order and with both tools, before any spawned task has
  // run: the callback sends them itself while the queue has room.
  EXPECT_EQ(drain(channel.receiver), (std::vector<PhaseChange>{{"thinking", std::nullopt},
                                                               {"tool_use", "shell"},
                                                               {"tool_use", "file_read"},
                                                               {"streaming", std::nullopt},
                                                               {"done", std::nullopt}}));
  EXPECT_TRUE(kernel->published.empty()) << "the bus is reached from spawned tasks only";
  // The tasks run front to back, so the publications below come in the order of the phases. Four
  // of the five arrive; "done" is not among them.
  kernel->run_tasks();
  const std::string id = base::to_string(kAgent);
  EXPECT_EQ(kernel->published,
            (std::vector<std::string>{id + " thinking", id + " tool_use shell",
                                      id + " tool_use file_read", id + " streaming"}));
}

// A turn's thread holds its info lines back; each phase of the loop (before a model call, before
// a tool) hands them to the log's writer thread, so none waits through the call or the tool.
TEST(TurnPhaseCallback, EachLoopPhaseHandsTheTurnsHeldLinesOver) {
  // The process id keeps test processes running side by side out of each other's folder; the
  // removal that follows clears what an earlier process with the same id may have left.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("velmiros-phase-lines-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto path = folder / "daemon.log";
  base::install_log_settings(base::log_settings_from("info", "1"));
  ASSERT_TRUE(base::add_log_file(path, 1 << 20, 1));
  // Opens the file anew at each call and so sees what the writer thread has added since. A file
  // that cannot be opened reads as empty and counts as not written. No case's message may be
  // contained in another's, or an earlier line would match.
  auto written = [&](const std::string& message) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("velmiros_test::phase_lines: " + message) != std::string::npos;
  };
  // The writer has a thread of its own, so arrival can only be polled for: up to 1000 tries 10 ms
  // apart, about ten seconds, ending at the first hit.
  auto eventually_written = [&](const std::string& message) {
    for (int i = 0; i < 1000; ++i) {
      if (written(message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto kernel = std::make_shared<FakeTurnKernel>(true);
  const auto reporter = make_turn_phase_reporter(kernel, kAgent, nullptr);
  const auto on_phase = reporter.on_loop_phase();
  struct Case {
    runtime::LoopPhase::Kind kind;
    std::string message;
  };
  const Case cases[] = {{runtime::LoopPhase::Kind::Thinking, "before the model call"},
                        {runtime::LoopPhase::Kind::ToolUse, "before a tool"},
                        {runtime::LoopPhase::Kind::Streaming, "before streaming"},
                        {runtime::LoopPhase::Kind::Done, "at the end"}};
  {
    // The batch stays alive across all the cases, so a line that arrives within the loop was
    // handed over by the phase and not by the batch's end. The inner scope ends it before the
    // folder is removed.
    base::LogBatch lines;
    for (const auto& c : cases) {
      base::log(base::LogLevel::info, "velmiros_test::phase_lines", c.message, {});
      // Has to come before the phase is reported: it shows that the line really was held back.
      EXPECT_FALSE(written(c.message)) << c.message;
      on_phase(runtime::LoopPhase{c.kind, "shell"});
      EXPECT_TRUE(eventually_written(c.message)) << c.message;
    }
  }
  kernel->run_tasks();
  std::filesystem::remove_all(folder);
}

TEST(TurnPhaseCallback, WatchdogOffKeepsTheTableEmptyButStillReports) {
  auto kernel = std::make_shared<FakeTurnKernel>(false);
  auto channel = StreamChannel::make();
  auto callback = make_phase_callback(kernel, kAgent, channel.sender);
  (*callback)(TurnPhase::thinking());
  (*callback)(TurnPhase::error());
  // Neither phase leaves a trace in the table, while both are on the stream.
  EXPECT_EQ(kernel->turn_phase_table().size(), 0u);
  EXPECT_EQ(drain(channel.receiver).size(), 2u);
  kernel->run_tasks();
  // Two phases, one publication: "thinking" goes to the bus, and "error" ends the turn as "done"
  // does and is left out.
  EXPECT_EQ(kernel->published.size(), 1u);
}

TEST(TurnPhaseCallback, WithoutAStreamTheTableAndTheBusStillGetTheirs) {
  auto kernel = std::make_shared<FakeTurnKernel>(true);
  auto callback = make_phase_callback(kernel, kAgent);
  (*callback)(TurnPhase::error());  // no entry yet: harmless
  (*callback)(TurnPhase::streaming());
  EXPECT_TRUE(kernel->turn_phase_table().contains(kAgent));
  kernel->run_tasks();
  EXPECT_EQ(kernel->published.size(), 1u);
}

TEST(TurnPhaseCallback, AFullStreamIsFedFromASpawnedTaskAndAClosedOneDrops) {
  auto kernel = std::make_shared<FakeTurnKernel>(true);
  // Room for a single event, so the second phase finds the queue full.
  auto channel = StreamChannel::make(1);
  auto callback = make_phase_callback(kernel, kAgent, channel.sender);
  (*callback)(TurnPhase::done());
  (*callback)(TurnPhase::error());  // the queue is full: this one waits in a task
  // Neither "done" nor "error" is published on the bus, so the one task here can only be the
  // waiting send.
  ASSERT_EQ(kernel->tasks.size(), 1u);
  // Draining first makes the room the waiting task needs when it runs.
  EXPECT_EQ(drain(channel.receiver), (std::vector<PhaseChange>{{"done", std::nullopt}}));
  kernel->run_tasks();
  EXPECT_EQ(drain(channel.receiver), (std::vector<PhaseChange>{{"error", std::nullopt}}));

  { auto gone = std::move(channel.receiver); }
  (*callback)(TurnPhase::done());
  EXPECT_TRUE(kernel->tasks.empty()) << "nobody reads: the event is dropped";
}

// The kernel's sink publishes every phase but the last on the bus, from the posting thread or a
// kept one, in the order of the agent's phases; another agent's phases go on beside them.
TEST(TurnPhaseCallback, TheKernelSinkPublishesEachAgentsActivityInItsOrder) {
  TurnPhaseTable table;
  auto bus = new_event_bus();
  // Subscribed before the first phase, so the count does not depend on whether a bus keeps events
  // for later subscribers.
  auto receiver = bus->subscribe_all();
  auto sink = make_turn_phase_sink(true, table, bus);
  const base::Uuid other = base::new_uuid_v4();
  auto mine = make_phase_callback(sink, kAgent);
  auto theirs = make_phase_callback(sink, other);
  std::vector<std::string> expected_mine, expected_theirs;
  for (int i = 0; i < 40; ++i) {
    const std::string tool = "tool" + std::to_string(i);
    (*mine)(TurnPhase::tool_use(tool));
    (*theirs)(TurnPhase::tool_use(tool));
    expected_mine.push_back("tool_use " + tool);
    expected_theirs.push_back("tool_use " + tool);
  }
  (*mine)(TurnPhase::streaming());
  (*mine)(TurnPhase::done());
  expected_mine.push_back("streaming");
  std::vector<std::string> got_mine, got_theirs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // 81 is 40 tool phases for each of the two agents plus the one "streaming"; "done" does not
  // count. The deadline turns a lost event into a failed comparison instead of a hang.
  while (got_mine.size() + got_theirs.size() < 81 && std::chrono::steady_clock::now() < deadline) {
    auto event = receiver.recv(std::chrono::milliseconds(200));
    // An empty wait only leads back to the deadline check.
    if (!event) continue;
    const auto* activity = activity_of(*event);
    if (!activity) continue;
    const std::string text = activity->phase + (activity->detail ? " " + *activity->detail : "");
    (event->source == kAgent ? got_mine : got_theirs).push_back(text);
  }
  EXPECT_EQ(got_mine, expected_mine);
  EXPECT_EQ(got_theirs, expected_theirs);
  EXPECT_FALSE(receiver.recv(std::chrono::milliseconds(50))) << "done is not published";
}

// Turn threads of many agents reporting at once: every phase but the last reaches the bus, each
// agent's in the order of its phases, however the posts of the threads interleave.
TEST(TurnPhaseCallback, PhasesOfManyAgentsReportedAtOnceAllArriveInEachAgentsOrder) {
  constexpr int kAgents = 8, kPhases = 60;  // all of them fit in the receiver's channel
  TurnPhaseTable table;
  auto bus = new_event_bus();
  auto receiver = bus->subscribe_all();
  auto sink = make_turn_phase_sink(true, table, bus);
  std::vector<base::Uuid> agents;
  for (int a = 0; a < kAgents; ++a) agents.push_back(base::new_uuid_v4());
  std::vector<std::thread> turns;
  for (int a = 0; a < kAgents; ++a) {
    // The index is captured by value because the loop changes it while the thread starts.
    // Everything else is captured by reference and outlives the threads, which are joined in this
    // scope.
    turns.emplace_back([&, a] {
      auto callback = make_phase_callback(sink, agents[a]);
      for (int i = 0; i < kPhases; ++i) {
        (*callback)(TurnPhase::tool_use("tool" + std::to_string(i)));
        // Short pauses at i = 0, 9, 18 and so on up to 54, to vary how the threads' posts
        // interleave.
        if (i % 9 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      (*callback)(TurnPhase::done());
    });
  }
  // Nothing is read until all the turns are through, so the receiver's channel has to hold all 8 ×
  // 60 = 480 activities.
  for (auto& thread : turns) thread.join();
  std::unordered_map<base::Uuid, std::vector<std::string>> got;
  int count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count < kAgents * kPhases && std::chrono::steady_clock::now() < deadline) {
    auto event = receiver.recv(std::chrono::milliseconds(200));
    if (!event) continue;
    const auto* activity = activity_of(*event);
    if (!activity) continue;
    got[event->source].push_back(*activity->detail);
    ++count;
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kPhases; ++i) expected.push_back("tool" + std::to_string(i));
  // Indexing creates an empty list for an agent that sent nothing, so its loss shows as a failed
  // comparison.
  for (const auto& agent : agents) EXPECT_EQ(got[agent], expected);
  EXPECT_FALSE(receiver.recv(std::chrono::milliseconds(50))) << "done is not published";
}

}  // namespace
}  // namespace velmiros::kernel
