// A mission run end to end in one booted kernel whose provider is played by the fake provider
// server: the lead agent dispatches a feature to a worker agent, the worker's hand-off closes
// it in the lead's mission, an assertion check fails (filing a fix-feature proposal that is
// then adopted) and later passes, and the workspace is snapshotted and rolled back in a real
// git repository.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::kernel {
namespace {

namespace vm = vesk::memory;
namespace vmi = vesk::mission;
using nlohmann::json;
using test_support::ScriptedReply;

// Boots a kernel against a scripted provider and drives two agents through one mission, checking
// both what the model was shown and what was left on disk. The test queues replies and then sends
// the lead a message; both agents draw on the same queue, so the replies must stand in the order
// in which the two agents' requests interleave. Results are read from the server's recorded
// requests, whose index keeps growing through the whole test, and from the lead's graph database.
// The steps are not independent: each builds on the mission, git history and files left by the
// ones before.
class MissionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
    // The wildcard lets the lead message the worker, which dispatching needs; the worker gets an
    // empty list, since it only answers.
    lead_ = spawn("lead", {"*"});
    worker_ = spawn("worker", {});
    ASSERT_TRUE(kernel_->agents().enable_agent_missions(lead_));
    ASSERT_TRUE(kernel_->agents().enable_agent_missions(worker_));
    // The manifest held by the registry names the workspace in use, so the path is taken from
    // there. Git, the file helpers and the check for done.txt all have to agree on this directory.
    auto entry = kernel_->agents().registry().agent_entry_snapshot(lead_);
    ASSERT_TRUE(entry && entry->manifest.workspace);
    workspace_ = *entry->manifest.workspace;
  }

  AgentId spawn(std::string name, std::vector<std::string> may_message) {
    auto manifest = testing::fake_provider_manifest(std::move(name));
    manifest.capabilities.agent_message = std::move(may_message);
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    // EXPECT is used because the ASSERT macros return without a value and so compile only in
    // functions returning void; the same holds for the other helpers that return something.
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  std::string run(const std::vector<std::string>& args) {
    base::ChildOptions options;
    options.program = "git";
    options.args = args;
    // HOME points into the test home and the system configuration is switched off, so the git
    // settings of the machine running the test cannot change the outcome. No user identity is
    // found this way either, which is why the commit passes its own with -c.
    options.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                           {"HOME", home_.path().string()},
                           {"GIT_CONFIG_NOSYSTEM", "1"}};
    options.working_directory = workspace_;
    auto result = base::run_child(options);
    EXPECT_TRUE(result && result->success()) << (result ? result->stderr_text : "no git");
    return result ? result->stdout_text : std::string();
  }

  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(workspace_ / name, std::ios::binary) << text;
  }
  std::string read_file(const std::string& name) {
    std::ifstream in(workspace_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Opens the lead's graph database by its path under the test home, anew on each call, so a
  // caller sees what the kernel has written up to then. The directory is created first because the
  // test seeds the mission before any turn has run.
  vm::GraphMemoryStore lead_graph() {
    auto path = vm::graph_database_path(home_.path(), base::to_string(lead_));
    std::filesystem::create_directories(path.parent_path());
    auto store = vm::GraphMemoryStore::open(path);
    EXPECT_TRUE(store) << store.error().text();
    return std::move(*store);
  }

  // Mission m1 (running) of the lead: feature f1 and assertion a1 ("done.txt" exists), both of
  // milestone m1.
  void create_mission() {
    auto store = lead_graph();
    vmi::Mission mission;
    mission.mission_id = "m1";
    mission.objective_md = "Ship f1";
    mission.state = vmi::MissionState::Running;
    // The milestone shares its id text with the mission; the feature and the assertion refer to it
    // through their milestone field.
    mission.milestone_ids = {"m1"};
    mission.created_at = std::chrono::system_clock::now();
    vmi::Feature feature;
    feature.feature_id = "f1";
    feature.description = "Write done.txt";
    feature.milestone = "m1";
    feature.touches_files = {"done.txt"};
    feature.expected_behavior = {"done.txt exists"};
    const std::string lead = base::to_string(lead_);
    ASSERT_TRUE(vmi::create_mission(store, lead, mission, {feature}, std::nullopt));
    vmi::Assertion assertion;
    assertion.assertion_id = "a1";
    assertion.description = "done.txt exists";
    assertion.milestone = "m1";
    // The check passes when the command exits with 0. While done.txt is missing, test -f exits
    // with 1, which gives the "exit 1 != 0" expected after the first check.
    assertion.verification_steps = {
        types::VerificationStep{types::VerificationStep::ShellCommand{"test -f done.txt", 0}}};
    // The create call above takes only the mission and its features, so the assertion is stored by
    // hand in two steps: its own node first, then an edge from the mission node that refers to it.
    vm::VeskMemoryNode node;
    node.id = base::new_uuid_v4();
    node.memory_category = vm::MemoryCategory::Assertion;
    node.agent_id = lead;
    node.node_type = vm::AssertionPayload{vmi::mission_value(assertion)};
    ASSERT_TRUE(store.write_node(node));
    // Loading the mission back is how the id of its node is found, as the edge has to be added to
    // that node.
    auto loaded = vmi::load_mission_subgraph(store, lead, "m1");
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto mission_node = store.read_node(loaded->mission_node_id);
    // Two conditions are tested: that the read succeeded, and that it found a node.
    ASSERT_TRUE(mission_node && *mission_node);
    (*mission_node)->edges.push_back(vm::VeskEdge{node.id, std::string(vmi::kHasAssertion)});
    // The node is written back whole, with the new edge appended to those it was read with, so the
    // existing links survive.
    ASSERT_TRUE(store.write_node(**mission_node));
  }

  vmi::MissionSubgraph mission() {
    auto store = lead_graph();
    auto loaded = vmi::load_mission_subgraph(store, base::to_string(lead_), "m1");
    EXPECT_TRUE(loaded) << loaded.error().text();
    return std::move(*loaded);
  }

  std::string turn(const AgentId& agent, const std::string& message) {
    auto report = kernel_->send_message(agent, message);
    EXPECT_TRUE(report) << report.error().text();
    return report ? report->result.response : std::string();
  }

  // The tool result the model was shown in request `index`: the text of its last tool message.
  std::string tool_result(std::size_t index) {
    const auto requests = server_.requests();
    EXPECT_LT(index, requests.size());
    if (index >= requests.size()) return {};
    const auto& messages = requests[index].json.at("messages");
    // The search runs from the end because a conversation carries its earlier tool results along;
    // the last one belongs to the call just made. If there is none, the result is empty and a
    // later JSON parse of it throws.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if ((*it).value("role", "") == "tool") return (*it).at("content").get<std::string>();
    }
    return {};
  }

  // Approves the first request filed for `tool`, from another thread, while a turn waits.
  std::thread approve_when_filed(std::string tool) {
    // Polls up to 500 times with 20 ms between tries, so about ten seconds, and stops after the
    // first match. The thread uses the fixture through this, so it must be joined before the test
    // ends.
    return std::thread([this, tool] {
      for (int i = 0; i < 500; ++i) {
        for (const auto& pending : kernel_->approvals().list_pending()) {
          if (pending.tool_name != tool) continue;
          EXPECT_TRUE(kernel_->approvals().resolve_approval(pending.id, ApprovalDecision::Approved,
                                                            std::nullopt, std::nullopt, "test"));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  // Members are destroyed in reverse order, so the fixture lets go of its kernel before the server
  // and the home directory that the kernel was configured with go away.
  testing::TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
  AgentId lead_;
  AgentId worker_;
  std::filesystem::path workspace_;
};

TEST_F(MissionRunTest, DispatchHandOffAssertionRemediationAndRollbackOverTwoAgents) {
  // The workspace becomes a repository with a.txt committed as v1, the state that the checkout in
  // step 3 returns to.
  run({"init", "-q"});
  write_file("a.txt", "v1\n");
  run({"add", "a.txt"});
  run({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "one"});
  create_mission();
  const std::string worker = base::to_string(worker_);
  const json handoff = {{"feature_id", "f1"},
                        {"agent_id", worker},
                        {"salient_summary", "wrote it"},
                        {"what_was_implemented_md", "done.txt"},
                        {"what_was_left_undone_md", ""},
                        {"verification", json::object()},
                        {"tests", json::object()},
                        {"discovered_issues", json::array()},
                        {"skill_feedback", json::object()}};

  // 1. The lead dispatches f1 to the worker, whose hand-off closes it in the lead's mission; the
  //    assertion then fails (done.txt is missing) and files a fix-feature proposal.
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c1", "mission_dispatch", {{"mission_id", "m1"}, {"worker_agent", "worker"}}}}));
  // This reply and the next are for the worker, whose turn runs inside the lead's dispatch call.
  // The five requests are thus lead, worker, worker, lead, lead, numbered 0 to 4.
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"w1", "mission_handoff_record", {{"feature_id", "f1"}, {"handoff", handoff}}}}));
  server_.enqueue(ScriptedReply::of_text("f1 handed off"));
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c2", "mission_assertion_check", {{"mission_id", "m1"}, {"assertion_id", "a1"}}}}));
  server_.enqueue(ScriptedReply::of_text("a1 failed"));
  EXPECT_EQ(turn(lead_, "Run mission m1."), "a1 failed");

  ASSERT_EQ(server_.requests().size(), 5u);
  const std::string worker_prompt = server_.requests()[1].body;
  // The body is raw JSON text, where a newline is written as a backslash and an n, hence the
  // doubled backslash.
  EXPECT_NE(worker_prompt.find("[mission feature assignment]\\nfeature_id=f1"), std::string::npos)
      << worker_prompt;
  // The path is the lead's workspace, so the worker is told to work in the directory where the
  // assertion is checked.
  EXPECT_NE(worker_prompt.find("pwd: " + workspace_.string()), std::string::npos);
  // Request 3 is the lead's first after the dispatch; requests 1 and 2 were the worker's.
  const json dispatched = json::parse(tool_result(3));
  EXPECT_EQ(dispatched.value("dispatched", false), true) << dispatched.dump();
  EXPECT_EQ(dispatched.value("batch_size", 0), 1);
  EXPECT_EQ(dispatched["coordinate"]["results"][0]["output"], "f1 handed off");
  const json failed = json::parse(tool_result(4));
  EXPECT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_EQ(failed["failed_count"], 1);
  EXPECT_EQ(failed["error"], "shell verification failed (exit 1 != 0): ");
  ASSERT_TRUE(failed["remediation_proposal_id"].is_string()) << failed.dump();
  {
    auto after = mission();
    ASSERT_EQ(after.features.size(), 1u);
    EXPECT_EQ(after.features[0].status, vmi::FeatureStatus::Completed);
    ASSERT_EQ(after.handoffs.size(), 1u);
    EXPECT_EQ(after.handoffs[0].agent_id, worker);
  }

  // 2. The fix feature proposed is accepted and adopted into the mission, linked to a1.
  const std::string lead = base::to_string(lead_);
  auto proposal = base::parse_uuid(failed["remediation_proposal_id"].get<std::string>());
  ASSERT_TRUE(proposal);
  auto validated = runtime::validate_proposal(home_.path(), lead, *proposal,
                                              runtime::ProposalValidateMode::Structural);
  ASSERT_TRUE(validated) << validated.error().text();
  auto adopted = runtime::adopt_proposal(home_.path(), lead, *proposal);
  ASSERT_TRUE(adopted) << adopted.error().text();
  {
    auto after = mission();
    ASSERT_EQ(after.features.size(), 2u);
    EXPECT_EQ(after.features[1].feature_id, "fix-a1");
    auto store = lead_graph();
    // Adoption reports the node it created, and that node's single edge must be the link to what
    // it fixes.
    auto node = store.read_node(adopted->graph_node_id);
    ASSERT_TRUE(node && *node);
    ASSERT_EQ((*node)->edges.size(), 1u);
    EXPECT_EQ((*node)->edges[0].label, "FIXES");
  }

  // 3. A snapshot of an uncommitted change, the change undone, and the rollback (which asks the
  //    operator) brings it back.
  write_file("a.txt", "v2\n");
  server_.enqueue(ScriptedReply::of_tool_calls({{"c3", "git_snapshot", json::object()}}));
  server_.enqueue(ScriptedReply::of_text("snapshot taken"));
  EXPECT_EQ(turn(lead_, "Snapshot the workspace."), "snapshot taken");
  // Request 5 asked for the snapshot and request 6 carries its result. The whole object is handed
  // back to the rollback below, not just the hash.
  const json snapshot = json::parse(tool_result(6));
  ASSERT_TRUE(snapshot.contains("stash_sha")) << snapshot.dump();
  EXPECT_EQ(read_file("a.txt"), "v2\n");  // a snapshot leaves the working tree alone
  // This form of checkout restores from the index, so reading v1 afterwards also shows that the
  // snapshot did not leave v2 staged.
  run({"checkout", "--", "a.txt"});
  EXPECT_EQ(read_file("a.txt"), "v1\n");
  server_.enqueue(ScriptedReply::of_tool_calls({{"c4", "git_rollback", {{"snapshot", snapshot}}}}));
  server_.enqueue(ScriptedReply::of_text("rolled back"));
  // The approver has to start before the turn, which blocks until the rollback is decided. Only
  // EXPECT may stand between here and the join: an early return would destroy a joinable thread
  // and terminate the process.
  auto approver = approve_when_filed("git_rollback");
  EXPECT_EQ(turn(lead_, "Roll back."), "rolled back");
  approver.join();
  EXPECT_EQ(tool_result(8), "{\"applied\":true,\"applied_stash_sha\":\"" +
                                snapshot["stash_sha"].get<std::string>() + "\",\"ok\":true}");
  EXPECT_EQ(read_file("a.txt"), "v2\n");

  // 4. With done.txt written the assertion passes and its milestone is complete.
  write_file("done.txt", "yes\n");
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c5", "mission_assertion_check", {{"mission_id", "m1"}, {"assertion_id", "a1"}}}}));
  server_.enqueue(ScriptedReply::of_text("a1 passed"));
  EXPECT_EQ(turn(lead_, "Check a1 again."), "a1 passed");
  // The same stored command now exits with 0. The comparison is on exact text, so key order counts
  // as well.
  EXPECT_EQ(tool_result(10),
            "{\"assertion_id\":\"a1\",\"milestone_all_assertions_passed\":true,\"mission_id\":"
            "\"m1\",\"ok\":true,\"passed\":true,\"state\":\"passed\",\"verification_notes\":["
            "\"shell ok: test -f done.txt\"]}");
}

}  // namespace
}  // namespace velmiros::kernel
