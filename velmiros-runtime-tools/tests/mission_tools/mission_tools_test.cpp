// The mission tools through the dispatcher's handler table, without a running kernel: their
// refusals as one table, the dispatch plan over a mission written into a temporary memory
// graph, ask_user's two replies, the git checkpoints against real repositories and a scripted
// runner, and the assertion verification's notes and failure texts. The kernel is a handle
// that answers the few operations the tools ask for.
#include "velmiros/runtime/mission_tools/mission_tool_handlers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "unavailable_kernel_handle.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/mission_remediation/mission_remediation.hpp"
#include "velmiros/runtime/mission_tools/git_checkpoints.hpp"
#include "velmiros/runtime/mission_tools/mission_call.hpp"
#include "velmiros/runtime/mission_tools/verification_runner.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"
#include "velmiros/runtime/tool_runner/tool_registry.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::runtime::mission {
namespace {

namespace vm = vesk::memory;
namespace vmi = vesk::mission;
using nlohmann::json;

// The tests use this one id as the caller, as the owner of the graph and as a name `resolve_agent`
// knows. It has to stay a valid UUID, because `resolve_agent` dereferences the parse result
// without checking it.
const std::string kAgent = "6f1f3a52-51d4-4f5e-9a57-0f8a3f6d2a10";

// Stands in for the kernel behind the tool context. Tests steer it through its public fields
// between calls, and operations not overridden here keep the base class's answer.
class MissionKernel : public testing::UnavailableKernelHandle {
 public:
  bool missions_on = true;
  std::optional<std::filesystem::path> workspace;
  std::optional<std::string> answer;
  // The details of the last question, stored even when the operator declines, so that a test can
  // check how the tool cleaned up its arguments in both outcomes.
  json asked;
  // What a worker does with its task; unset, the send fails as without a kernel.
  std::function<std::string(const std::string& agent)> on_send;
  bool mission_enabled(const std::string&) override { return missions_on; }
  std::optional<std::filesystem::path> agent_workspace(const std::string&) override {
    return workspace;
  }
  // "worker" resolves to an id other than the caller's, so a dispatch naming it gets past
  // resolution and is refused for its messaging rights instead. A name such as "ghost" fails at
  // resolution.
  HandleResult<base::Uuid> resolve_agent(const std::string& ref) override {
    if (ref == "worker") return *base::parse_uuid("0b9d0a3e-7f43-4c55-8d2e-1a6f0b2c3d4e");
    if (ref == kAgent) return *base::parse_uuid(kAgent);
    return std::unexpected(KernelHandleError::agent_not_found("Agent not found: " + ref));
  }
  HandleResult<std::string> ask_operator(const std::string&, const std::string&,
                                         const nlohmann::json& details) override {
    asked = details;
    if (answer) return *answer;
    return std::unexpected(KernelHandleError::denied("Operator declined to answer the question"));
  }
  // `on_send` runs inside the dispatch that sent the task, and workers of one batch may enter it
  // at the same time, so a callback that touches shared data has to lock.
  HandleResult<std::string> send_to_agent_traced(const std::string& agent, const std::string&,
                                                 const std::optional<types::OrchestrationContext>&,
                                                 std::stop_token) override {
    if (!on_send) return std::unexpected(KernelHandleError::denied("no worker"));
    return on_send(agent);
  }
};

class MissionToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the kernel does at start: the node model and the hand-off reader read mission records.
    vmi::install_mission_node_readers();
    // The directory must exist before the tests run git or shell commands in it.
    std::filesystem::create_directories(workspace());
    kernel_->workspace = workspace();
    // The context shares ownership of the same kernel object, so later changes made through
    // `kernel_` are seen by tools called with `context_`.
    context_.kernel = kernel_;
    context_.agent_id = kAgent;
    context_.home_dir = home_.path();
  }
  // Lies two levels below the home directory. That makes `home_.path()` a convenient existing path
  // outside the workspace for the tests that need one.
  std::filesystem::path workspace() const { return home_.path() / "workspaces" / "lead"; }

  // Looks the handler up by its tool name and runs it with the fixture's context. The result holds
  // either the reply text or the error text, both of which the tests compare literally.
  tools::ToolResult call(std::string_view tool, const json& input) {
    return tools::find_tool(tool)(input, context_);
  }

  // Opens the caller's graph database anew on each call, so a test reads back what was stored
  // rather than a value it already holds. The parent directory is created first because the graph
  // may not have been written yet. The check is an EXPECT because ASSERT needs a function
  // returning void.
  vm::GraphMemoryStore graph() {
    auto path = vm::graph_database_path(home_.path(), kAgent);
    std::filesystem::create_directories(path.parent_path());
    auto store = vm::GraphMemoryStore::open(path);
    EXPECT_TRUE(store) << store.error().text();
    return std::move(*store);
  }

  // Builds a feature whose description follows from its id: "F1" gives "work on F1", the text the
  // worker prompt test expects. Milestone, fulfilled assertions and verification steps stay at
  // their defaults unless the test sets them.
  static vmi::Feature feature(std::string id, vmi::FeatureStatus status,
                              std::vector<std::string> preconditions,
                              std::vector<std::string> touches) {
    vmi::Feature f;
    f.feature_id = std::move(id);
    f.description = "work on " + f.feature_id;
    f.status = status;
    f.preconditions = std::move(preconditions);
    f.touches_files = std::move(touches);
    return f;
  }

  // Writes a mission with its features and no assertions. The store is local, so it is closed
  // before a tool opens the same graph. A failed ASSERT here ends this helper but not the test
  // that called it.
  void create(const std::string& mission_id, vmi::MissionState state,
              const std::vector<vmi::Feature>& features) {
    auto store = graph();
    vmi::Mission mission;
    mission.mission_id = mission_id;
    mission.state = state;
    mission.created_at = std::chrono::system_clock::now();
    ASSERT_TRUE(vmi::create_mission(store, kAgent, mission, features, std::nullopt));
  }

  test_support::TestDir home_;
  std::shared_ptr<MissionKernel> kernel_ = std::make_shared<MissionKernel>();
  tools::ToolContext context_;
};

// Runs the cases in order against one graph holding both missions. Errors are compared whole, so a
// change of wording in a tool has to be matched here.
TEST_F(MissionToolsTest, RefusalsNameTheirCauseBeforeAnythingRuns) {
  create("paused", vmi::MissionState::Paused, {feature("p1", vmi::FeatureStatus::Pending, {}, {})});
  create("running", vmi::MissionState::Running,
         {feature("r1", vmi::FeatureStatus::Pending, {}, {})});
  // The keys stand in alphabetical order because `nlohmann::json` sorts object members; the
  // structured refusals and replies compared in this file rely on that order.
  const std::string disabled =
      R"({"error_kind":"mission_capability_disabled","message":"Mission substrate is disabled for this agent. Set [mission] enabled = true in the manifest or POST /api/missions to auto-enable.","ok":false})";
  // The commit ids here are well-formed hexadecimal, so the place of the repository is what gets
  // refused: the home directory is an ancestor of the workspace, not inside it.
  const json outside_snapshot = {{"repo_toplevel", home_.path().string()},
                                 {"stash_sha", "0123abcd"},
                                 {"head_sha", "0123abcd"},
                                 {"taken_at", "2026-01-01T00:00:00Z"}};
  // The reverse of the snapshot above: the repository is the workspace itself, and the stash id is
  // wrong. A value starting with "--" would be read by git as an option, so it has to be refused
  // before it reaches a command line.
  json option_snapshot = outside_snapshot;
  option_snapshot["repo_toplevel"] = workspace().string();
  option_snapshot["stash_sha"] = "--upload-pack=touch /tmp/x";
  // What is taken away from the context before a case runs: the kernel handle, the caller's id, or
  // the mission capability.
  enum class Setup { Normal, NoKernel, NoCaller, Disabled };
  struct Case {
    const char* tool;
    std::string input;
    Setup setup;
    std::string error;
  };
  // Well formed apart from its severity, which is not one of the three known names, so the
  // expected error lists those names.
  const std::string handoff_with_issue =
      R"({"feature_id":"r1","handoff":{"feature_id":"r1","agent_id":"a","discovered_issues":[{"severity":"urgent","description":"x"}]}})";
  // A field of the wrong type is reported like an absent one: `{"mission_id":7}` and `{}` give the
  // same text. Issues may also be written as arrays, which is why `["blocking"]` is refused for
  // its length of 1 and not for being an array. The relative path `../../outside` climbs from
  // `workspaces/lead` to the home directory and so leaves the workspace.
  const std::vector<Case> cases = {
      {"mission_dispatch", "{}", Setup::NoKernel, std::string(kKernelHandleMissing)},
      {"mission_dispatch", "{}", Setup::NoCaller, "mission tools require caller agent context"},
      {"git_snapshot", "{}", Setup::Disabled, disabled},
      {"mission_dispatch", "{}", Setup::Normal, "Missing required field: mission_id"},
      {"mission_dispatch", R"({"mission_id":7})", Setup::Normal,
       "Missing required field: mission_id"},
      {"mission_dispatch", R"({"mission_id":"nope"})", Setup::Normal,
       "load mission subgraph: mission not found: nope"},
      {"mission_dispatch", R"({"mission_id":"paused"})", Setup::Normal,
       R"({"error_kind":"mission_not_dispatchable","message":"mission paused is paused: its features are not dispatched","mission_state":"paused","ok":false})"},
      {"mission_dispatch", R"({"mission_id":"running","worker_agent":"worker"})", Setup::Normal,
       "worker_agent worker is not an agent this agent may message (capabilities.agent_message)"},
      {"mission_dispatch", R"({"mission_id":"running","worker_agent":"ghost"})", Setup::Normal,
       "worker_agent: Agent not found: ghost"},
      {"mission_handoff_record", "{}", Setup::Normal, "Missing required field: feature_id"},
      {"mission_handoff_record", R"({"feature_id":"r1"})", Setup::Normal,
       "invalid handoff payload: invalid type: unit value, expected struct Handoff"},
      {"mission_handoff_record", handoff_with_issue, Setup::Normal,
       "invalid handoff payload: unknown variant `urgent`, expected one of `blocking`, "
       "`non_blocking`, `suggestion`"},
      // The issue's members are judged in the order of their keys, before a missing one.
      {"mission_handoff_record",
       R"({"feature_id":"r1","handoff":{"feature_id":"r1","agent_id":"a","discovered_issues":[{"severity":5,"description":7}]}})",
       Setup::Normal, "invalid handoff payload: invalid type: integer `7`, expected a string"},
      {"mission_handoff_record",
       R"({"feature_id":"r1","handoff":{"feature_id":"r1","agent_id":"a","discovered_issues":[["blocking"]]}})",
       Setup::Normal,
       "invalid handoff payload: invalid length 1, expected struct DiscoveredIssue with 3 "
       "elements"},
      {"mission_handoff_record",
       R"({"feature_id":"r1","handoff":{"feature_id":"r1","agent_id":"a","discovered_issues":[7]}})",
       Setup::Normal,
       "invalid handoff payload: invalid type: integer `7`, expected struct DiscoveredIssue"},
      {"mission_handoff_record",
       R"({"feature_id":"r1","handoff":{"feature_id":"r1","agent_id":"a","discovered_issues":[{"severity":"blocking"}]}})",
       Setup::Normal, "invalid handoff payload: missing field `description`"},
      // The name over an empty object stands for the severity in a stored node only.
      {"mission_handoff_record",
       R"({"feature_id":"r1","handoff":{"feature_id":"r1","agent_id":"a","discovered_issues":[{"severity":{"blocking":null},"description":"d"},[{"suggestion":{}},"d"]]}})",
       Setup::Normal, "invalid handoff payload: invalid type: map, expected unit"},
      // ... and it is refused where it stands, before a later field that does not read.
      {"mission_handoff_record",
       R"({"feature_id":"r1","handoff":{"feature_id":"r1","agent_id":"a","discovered_issues":[{"severity":{"blocking":{}},"description":"d"}],"skill_feedback":null}})",
       Setup::Normal, "invalid handoff payload: invalid type: map, expected unit"},
      {"mission_handoff_record",
       R"({"feature_id":"r1","handoff":{"feature_id":"r1","agent_id":"a","discovered_issues":[["suggestion"]]}})",
       Setup::Normal,
       "invalid handoff payload: invalid length 1, expected struct DiscoveredIssue with 3 "
       "elements"},
      {"mission_handoff_record",
       R"({"feature_id":"elsewhere","handoff":{"feature_id":"x","agent_id":"a"}})", Setup::Normal,
       "feature not found: elsewhere"},
      {"mission_assertion_check", "{}", Setup::Normal, "Missing required field: assertion_id"},
      {"mission_assertion_check", R"({"assertion_id":"a1","force_pass":true})", Setup::Normal,
       "force_pass is not accepted: an assertion passes only when its verification steps do"},
      {"mission_assertion_check", R"({"assertion_id":"a1"})", Setup::Normal,
       "assertion not found: a1"},
      {"git_snapshot", R"({"path":"../../outside"})", Setup::Normal,
       "path ../../outside lies outside the agent's workspace"},
      {"git_snapshot", R"({"path":"/etc"})", Setup::Normal,
       "path /etc lies outside the agent's workspace"},
      {"git_rollback", "{}", Setup::Normal,
       "invalid snapshot: invalid type: unit value, expected struct FeatureSnapshot"},
      {"git_rollback", json{{"snapshot", option_snapshot}}.dump(), Setup::Normal,
       "invalid snapshot: stash_sha must be a hexadecimal commit id"},
      {"git_rollback", json{{"snapshot", outside_snapshot}}.dump(), Setup::Normal,
       "invalid snapshot: repo_toplevel lies outside the agent's workspace"},
      {"ask_user", R"({"question":"?"})", Setup::NoKernel, std::string(kKernelHandleMissing)},
      {"ask_user", R"({"question":"?"})", Setup::NoCaller,
       "ask_user requires caller agent context"},
      {"ask_user", R"({"question":5})", Setup::Normal, "Missing required field: question"},
  };
  for (const auto& c : cases) {
    // A copy for each case, so that dropping the kernel or the caller below does not carry over to
    // the next one.
    tools::ToolContext context = context_;
    // This flag lives in the shared kernel and not in the copied context, so it is set in both
    // directions on every pass; otherwise the Disabled case would disable those after it.
    kernel_->missions_on = c.setup != Setup::Disabled;
    if (c.setup == Setup::NoKernel) context.kernel.reset();
    if (c.setup == Setup::NoCaller) context.agent_id.reset();
    auto result = tools::find_tool(c.tool)(json::parse(c.input), context);
    // Dereferencing the result in the message is sound because the message is built when the
    // assertion fails, which is when the result holds a value.
    ASSERT_FALSE(result) << c.tool << " " << c.input << " -> " << *result;
    EXPECT_EQ(result.error(), c.error) << c.tool << " " << c.input;
  }
}

// Follows one hand-off through its effects: proposals filed, the feature closed, the hand-off
// linked to the mission, and a repeat of the same call that succeeds without filing again.
TEST_F(MissionToolsTest, AHandOffNamingItsMissionProposesAPatchPerFindingOnce) {
  create("m", vmi::MissionState::Running, {feature("F1", vmi::FeatureStatus::Pending, {}, {})});
  // The three issues use the accepted spellings: an array in the order severity, description, fix;
  // an object whose severity is a one-key map over null; and a plain object. A null fix, an
  // unknown `note` member and a blank summary must not cause a refusal.
  const json input = json::parse(R"({"feature_id":"F1","mission_id":"m","handoff":{
    "feature_id":"F1","agent_id":"w","what_was_implemented_md":"  ",
    "discovered_issues":[
      ["blocking","Build fails on Windows 11!","pin"],
      {"severity":{"suggestion":null},"description":"rename","suggested_fix":null,"note":1},
      {"severity":"blocking","description":"\u00e9\u00e9 !!"}],
    "skill_feedback":{"suggested_changes":["run the linter first"]}}})");
  auto first = call("mission_handoff_record", input);
  ASSERT_TRUE(first) << first.error();
  const json reply = json::parse(*first);
  EXPECT_EQ(reply["remediation_proposal_ids"].size(), 3u) << *first;
  auto listed = list_proposals(home_.path(), kAgent, 10);
  ASSERT_TRUE(listed) << listed.error().text();
  // Compares the stored proposals with the three ids in the reply, so an id returned without a
  // stored record would be noticed.
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& row : *listed) EXPECT_EQ(row.kind, "procedure_patch");
  // The feature is closed, its hand-off linked; the same findings again file nothing new.
  auto store = graph();
  auto loaded = vmi::load_mission_subgraph(store, kAgent, "m");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->features[0].status, vmi::FeatureStatus::Completed);
  ASSERT_EQ(loaded->handoffs.size(), 1u);
  // The issues are kept in their one written form, whatever form they came in: keys in field
  // order, as the stored hand-off's text holds them.
  document::Array issues;
  // Serializing the stored values shows the normalization: the array form gains its keys, the map
  // form becomes the plain name, and the null fix and the unknown `note` are left out. The JSON
  // escapes come back as literal "é" characters.
  for (const auto& issue : loaded->handoffs[0].discovered_issues) issues.push_back(issue.value);
  EXPECT_EQ(
      vm::compact_text(document::Value(std::move(issues))),
      R"([{"severity":"blocking","description":"Build fails on Windows 11!","suggested_fix":"pin"},)"
      R"({"severity":"suggestion","description":"rename"},)"
      R"({"severity":"blocking","description":"éé !!"}])");
  // The feature is already completed by now, yet recording again is not an error. The reply
  // carries an empty list instead of repeating the earlier ids.
  auto again = call("mission_handoff_record", input);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::parse(*again)["remediation_proposal_ids"], json::array());
}

TEST(MissionRemediationTest, FixIdsKeepTheFirstTwentyAsciiLettersAndDigits) {
  types::Handoff handoff;
  handoff.feature_id = "F1";
  // Varies the description alone; severity stays blocking and there is no suggested fix, so
  // differences between the ids come from the text.
  const auto fix_id = [&](std::string description) {
    return fix_feature_id_for_issue({vm::IssueSeverity::Blocking, std::move(description), {}},
                                    handoff);
  };
  // Without spaces and punctuation the text is "BuildfailsonWindows11", 21 characters, so the cut
  // at 20 drops the last "1". Descriptions that agree in those 20 characters therefore share an id
  // within a feature.
  EXPECT_EQ(fix_id("Build fails on Windows 11!"), "fix-F1-BuildfailsonWindows1");
  // Nothing in this description is an ASCII letter or digit, so the severity's name takes its
  // place and the id does not end in a bare dash.
  EXPECT_EQ(fix_id("\u00e9 ?!"), "fix-F1-blocking");
  vmi::Assertion assertion;
  assertion.assertion_id = "a1";
  // Checks on every call that the assertion ends up failed, since the switch decides about the
  // remediation and not about the verdict.
  const auto remediation = [&](bool on) {
    const auto outcome = assertion_failure_outcome(assertion, on);
    EXPECT_EQ(outcome.state, vmi::AssertionState::Failed);
    return outcome.remediation;
  };
  EXPECT_FALSE(remediation(true)) << "a first failure, not counted";
  assertion.failed_count = 1;
  // One earlier failure is enough: with the switch on, a count of 1 gives a remediation whose id
  // is built from the assertion's id.
  EXPECT_EQ(remediation(true)->fix_feature_id, "fix-a1");
  EXPECT_FALSE(remediation(false));
  // The largest count must still give a remediation. Adding one to it in 32 bits would wrap to 0,
  // which looks like the uncounted first failure above.
  assertion.failed_count = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(remediation(true));
  // The last two members are unset and do not appear in the text at all, not even as null. The
  // remaining keys keep the order of the fields instead of being sorted.
  vmi::MissionFixFeaturePayload payload{"mission_fix_feature_v1",
                                        "ms1",
                                        "fix-a1",
                                        "Auto-remediation for failed assertion a1",
                                        "a1",
                                        std::nullopt,
                                        std::nullopt};
  EXPECT_EQ(
      fix_feature_payload_compact(payload),
      R"({"schema":"mission_fix_feature_v1","mission_id":"ms1","feature_id":"fix-a1","description":"Auto-remediation for failed assertion a1","fixes_assertion_id":"a1"})");
}

// The depth is checked before the mission is loaded: no mission "m" was created, yet the error
// speaks of the depth. A dry run is refused as well.
TEST_F(MissionToolsTest, DispatchRefusesACallTooDeepForItsWorkers) {
  // Needs a name, because the depth lasts as long as this object does. A depth of 3 is already
  // refused although the reported maximum is 5, since the workers would go deeper still.
  const CallDepthScope depth(3);
  auto result = call("mission_dispatch", {{"mission_id", "m"}, {"dry_run", true}});
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error(),
      R"({"current_depth":3,"error_kind":"agent_call_depth_exceeded","max_agent_call_depth":5,"message":"mission_dispatch refused: spawning workers would exceed max_agent_call_depth","ok":false})");
}

// Checks both halves of planning: which features may run now, and how they are grouped so that
// features touching the same paths do not run side by side.
TEST_F(MissionToolsTest, DryRunPlansPendingFeaturesInConflictFreeBatches) {
  // Tracing the plan: "done" is completed, so it is left out and b's precondition is met. b opens
  // the first batch, and c clashes with it because `src/` covers `src/x.cpp`, so c opens a second.
  // d touches nothing and joins b, which is why the batches are [b, d] and [c] although the
  // runnable list reads b, c, d.
  create("m", vmi::MissionState::Running,
         {feature("done", vmi::FeatureStatus::Completed, {}, {"a.txt"}),
          feature("b", vmi::FeatureStatus::Pending, {"done"}, {"src/"}),
          feature("c", vmi::FeatureStatus::Pending, {}, {"src/x.cpp"}),
          feature("d", vmi::FeatureStatus::InProgress, {}, {}),
          feature("e", vmi::FeatureStatus::Pending, {"d"}, {})});
  auto result = call("mission_dispatch", {{"mission_id", "m"}, {"dry_run", true}});
  ASSERT_TRUE(result) << result.error();
  // b and c touch overlapping paths; d, in progress, is not closed and runs again; e waits for d.
  EXPECT_EQ(
      *result,
      R"({"dispatched":false,"dry_run":true,"injected_validation_features":[],"mission_id":"m","ok":true,"parallel_batches":[["b","d"],["c"]],"runnable_features":["b","c","d"]})");

  // A waits for B and B waits for A, so neither could ever start. The call is not a dry run, yet
  // it is refused with the names of both features instead of reporting an empty plan.
  create("cyclic", vmi::MissionState::Running,
         {feature("A", vmi::FeatureStatus::Pending, {"B"}, {}),
          feature("B", vmi::FeatureStatus::Pending, {"A"}, {})});
  result = call("mission_dispatch", {{"mission_id", "cyclic"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), R"({"cycle":"A, B","error_kind":"dag_cycle","ok":false})");
}

// A running feature is marked in the memory of the process and not in the graph. The test looks at
// both from inside the workers and again after the call has returned.
TEST_F(MissionToolsTest, ADispatchWritesNoStatusAndHoldsItsFeaturesInMemoryOnly) {
  create("m", vmi::MissionState::Running,
         {feature("f1", vmi::FeatureStatus::Pending, {}, {"a.txt"}),
          feature("f2", vmi::FeatureStatus::Pending, {}, {"b.txt"})});
  // Reads the statuses from a freshly opened graph. If loading fails it returns an empty list,
  // which then also fails the comparison with the pending list.
  auto statuses = [&] {
    auto store = graph();
    auto loaded = vmi::load_mission_subgraph(store, kAgent, "m");
    EXPECT_TRUE(loaded) << loaded.error().text();
    std::vector<std::string> out;
    if (!loaded) return out;
    for (const auto& f : loaded->features) {
      out.push_back(f.feature_id + "=" + std::string(vmi::feature_status_name(f.status)));
    }
    return out;
  };
  const std::vector<std::string> pending = {"f1=pending", "f2=pending"};
  std::vector<std::vector<std::string>> seen_by_worker;
  std::vector<std::string> planned_meanwhile;
  std::mutex seen_mutex;  // the workers of one batch run side by side
  // Runs while the outer dispatch is still waiting for its workers, which is the moment to
  // observe. The lock covers both appends, so entry i of the two vectors comes from the same
  // worker call.
  kernel_->on_send = [&](const std::string&) {
    std::lock_guard lock(seen_mutex);
    // A kill -9 here would leave the graph as it is now: nothing for a restart to strand.
    seen_by_worker.push_back(statuses());
    // Meanwhile another dispatch of the mission does not hand the same features out again.
    auto plan = call("mission_dispatch", {{"mission_id", "m"}, {"dry_run", true}});
    // Keeps the error text when the nested plan is refused, so that a refusal shows up in the
    // comparison below instead of being lost.
    planned_meanwhile.push_back(plan ? *plan : plan.error());
    return std::string("worked");
  };
  // The features touch different files, so they share a batch and two workers are started. Both
  // answer "worked" but record no hand-off.
  auto result = call("mission_dispatch", {{"mission_id", "m"}});
  ASSERT_TRUE(result) << result.error();
  // The fallback is false, so a reply lacking the member fails the check just as one saying false
  // does.
  EXPECT_EQ(json::parse(*result).value("dispatched", false), true) << *result;
  // Must stop the test on a mismatch, because the loop below uses the index for both vectors.
  ASSERT_EQ(seen_by_worker.size(), 2u);
  for (std::size_t i = 0; i < seen_by_worker.size(); ++i) {
    EXPECT_EQ(seen_by_worker[i], pending) << "worker call " << i;
    // The nested plan is empty although the graph still calls both features pending, so what holds
    // them back is the mark in memory.
    EXPECT_EQ(
        planned_meanwhile[i],
        R"({"dispatched":false,"dry_run":true,"injected_validation_features":[],"mission_id":"m","ok":true,"parallel_batches":[],"runnable_features":[]})")
        << "worker call " << i;
  }
  // Only the workers' hand-offs close features; once the call is over they are free again.
  EXPECT_EQ(statuses(), pending);
  // The mark has to be gone once the call ends. Otherwise features whose workers recorded no
  // hand-off could not be dispatched again by this process.
  EXPECT_FALSE(feature_in_dispatch(kAgent, "m", "f1"));
}

// An unanswered question is a normal tool reply with `ok` false, not a tool error, so the caller
// can read why there is no answer and go on.
TEST_F(MissionToolsTest, AskUserReportsTheAnswerOrWhyThereIsNone) {
  auto declined = call(
      "ask_user", {{"question", "Ship it?"}, {"options", {"yes", 2, "no"}}, {"timeout_secs", -5}});
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_EQ(
      *declined,
      R"({"error_kind":"question_unresolved","message":"Operator declined to answer the question","ok":false,"question":"Ship it?"})");
  // Shows what reaches the operator: the option 2 is dropped because it is not a string, and the
  // negative timeout of -5 is replaced by 300.
  EXPECT_EQ(kernel_->asked, json({{"options", {"yes", "no"}}, {"timeout_secs", 300}}));
  kernel_->answer = "yes";
  auto answered =
      call("ask_user", {{"question", "Ship it?"}, {"options", json::array()}, {"timeout_secs", 0}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered,
            R"({"answer":"yes","ok":true,"question":"Ship it?","visibility":"user_only"})");
  // An empty option list is left out altogether, while a timeout of 0 is passed on as it is: the
  // replacement by 300 applies to the negative value and not to zero.
  EXPECT_EQ(kernel_->asked, json({{"timeout_secs", 0}}));
}

// Runs git in `dir`, expecting success.
void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  base::ChildOptions options;
  options.program = "git";
  // Commits need an author, and giving one on the command line spares the repository any
  // configuration of its own.
  options.args = {"-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // With HOME set to the test's directory and the system configuration switched off, git settings
  // of the machine running the tests do not change the outcome.
  options.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"HOME", dir.string()},
                         {"GIT_CONFIG_NOSYSTEM", "1"}};
  options.working_directory = dir;
  auto result = base::run_child(options);
  // The message copes with both failures: a child that gave no result and a git command that ended
  // with an error. A failure leaves this helper, while the calling test continues.
  ASSERT_TRUE(result && result->success()) << (result ? result->stderr_text : "no git");
}

// Walks real git through three states in turn: no repository, a clean one, and one with a changed
// file. The order matters, since each state is built on the one before.
TEST_F(MissionToolsTest, SnapshotsNeedARepositoryWithChangesAndReportTheTopLevel) {
  const auto repo = workspace();
  const auto runner = system_git_runner();
  // Git searches upward from where it runs, so this relies on the temporary home not lying inside
  // a repository itself.
  auto outside = git_stash_snapshot(runner, home_.path());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "not a git repository at " + home_.path().string());
  git(repo, {"init", "-q"});
  // The file has to be committed before it is changed: a stash is made against an existing commit
  // and by default takes in tracked files.
  test_support::write_file(repo / "sub" / "a.txt", "one\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "one"});
  // Git has nothing to stash in a clean tree and yields no commit id, so the snapshot is reported
  // as an error rather than returned with an empty id.
  auto clean = git_stash_snapshot(runner, repo / "sub");
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error().text(), "missing stash sha in output");
  test_support::write_file(repo / "sub" / "a.txt", "two\n");
  auto taken = git_stash_snapshot(runner, repo / "sub");
  ASSERT_TRUE(taken) << taken.error().text();
  // Taken from `sub`, the snapshot still names the top of the repository. Both paths are made
  // canonical because git may print the temporary directory with its symbolic links resolved.
  EXPECT_EQ(std::filesystem::canonical(taken->repo_toplevel), std::filesystem::canonical(repo));
  EXPECT_TRUE(is_commit_id(taken->stash_sha)) << taken->stash_sha;
  EXPECT_TRUE(is_commit_id(taken->head_sha)) << taken->head_sha;
  // Through the tool: the same snapshot, as its JSON record.
  auto tool = call("git_snapshot", {{"path", "sub"}});
  ASSERT_TRUE(tool) << tool.error();
  // The second snapshot succeeding shows that the first left the changes in the working tree, and
  // the equal head shows that it made no commit on the branch. The stash ids are not compared,
  // since a stash commit carries its time and may differ.
  EXPECT_EQ(json::parse(*tool)["head_sha"], taken->head_sha);
}

// A failed `git stash apply` is a normal outcome with `clean` false and a list of conflicts, not
// an error of the call.
TEST_F(MissionToolsTest, AFailedApplyReportsTheLinesThatNameAConflict) {
  struct Case {
    GitCommandOutput output;
    StashApplyOutcome expected;
  };
  // The outputs hold stdout, stderr and the exit code. Matching lines are trimmed and the others
  // dropped; "conflict" and "CONFLICT" match, "Conflict" does not. When no line matches, both
  // streams are joined and trimmed, so "  nothing " and "matches\n" give "nothing matches". With
  // no output at all the list is empty, and the exit code alone marks the failure.
  const std::vector<Case> cases = {
      {{"", "", 0}, {{}, true}},
      {{"Auto-merging a.txt\n  CONFLICT (content): Merge conflict in a.txt  \nother\n",
        "error: could not apply\n", 1},
       {{"CONFLICT (content): Merge conflict in a.txt"}, false}},
      {{"a conflict here\n", "A Conflict there\n", 1}, {{"a conflict here"}, false}},
      {{"  nothing ", "matches\n", 1}, {{"nothing matches"}, false}},
      {{"", "", 1}, {{}, false}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    // Plays back the case's output instead of running git, and records the directory, program and
    // arguments it was given.
    const GitCommandRunner runner =
        [&](const std::filesystem::path& dir, std::string_view program,
            const std::vector<std::string>& args) -> std::expected<GitCommandOutput, GitError> {
      seen = {dir.string(), std::string(program)};
      seen.insert(seen.end(), args.begin(), args.end());
      return c.output;
    };
    // The two ids differ on purpose: the command checked below must carry "abc123", the stash, and
    // not "def456", the head.
    types::FeatureSnapshot snapshot{"/repo", "abc123", "def456", {}};
    auto applied = git_stash_apply(runner, snapshot);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->clean, c.expected.clean) << c.output.stdout_text;
    EXPECT_EQ(applied->conflicts, c.expected.conflicts) << c.output.stdout_text;
    EXPECT_EQ(seen, (std::vector<std::string>{"/repo", "git", "stash", "apply", "abc123"}));
  }
}

TEST_F(MissionToolsTest, AWorkerPromptNamesTheRepositoryTopWhereGitRunsOrElseItsWorkspace) {
  // The quote and the backslash in these paths must come out escaped in the prompt's file list, so
  // that the end of each path stays recognizable.
  auto f = feature("F1", vmi::FeatureStatus::Pending, {}, {"src/a \"b\".cpp", "docs\\x"});
  f.expected_behavior = {"builds", "passes"};
  struct Case {
    bool in_repository;
    std::string context;
  };
  // In a repository the prompt gives the top directory and the output of two git commands. Outside
  // one it keeps the directory it was given and says there is no repository.
  const std::vector<Case> cases = {
      {true,
       "[mission worker context]\npwd: /repo\ngit status --short:\n M a.txt\n\ngit log -1 "
       "--oneline:\nabc123 one\n"},
      {false, "[mission worker context]\npwd: /repo/sub\n(no git repo)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    const GitCommandRunner runner =
        [&](const std::filesystem::path& dir, std::string_view,
            const std::vector<std::string>& args) -> std::expected<GitCommandOutput, GitError> {
      // Notes the first and last argument of each run, which is enough to tell the commands apart;
      // arguments between them, such as the `-1` of the log, are not checked here.
      ran.push_back(dir.string() + " " + args.front() + " " + args.back());
      if (args.back() == "--show-toplevel") {
        // The answer ends in a newline as git's does, and it has to be trimmed before the path
        // serves as the next working directory. 128 is the exit code git uses for fatal errors
        // such as a missing repository.
        return GitCommandOutput{c.in_repository ? "/repo\n" : "", "", c.in_repository ? 0 : 128};
      }
      if (args.front() == "status") return GitCommandOutput{" M a.txt\n", "", 0};
      return GitCommandOutput{"abc123 one\n", "", 0};
    };
    const auto context = mission_worker_context(runner, f, "/repo/sub");
    EXPECT_EQ(context.first, c.context);
    EXPECT_EQ(context.second,
              "[mission feature assignment]\nfeature_id=F1\ndescription=work on F1\n"
              "touches_files=[\"src/a \\\"b\\\".cpp\", \"docs\\\\x\"]");
    // Once the top is known, the later commands run there and not in `/repo/sub`. Without a
    // repository the first question is also the last.
    const std::vector<std::string> expected_runs =
        c.in_repository ? std::vector<std::string>{"/repo/sub rev-parse --show-toplevel",
                                                   "/repo status --short", "/repo log --oneline"}
                        : std::vector<std::string>{"/repo/sub rev-parse --show-toplevel"};
    EXPECT_EQ(ran, expected_runs);
    // The task joins the context, the assignment and the feature's text with blank lines between
    // them, and lists the expected behaviors separated by "; ".
    EXPECT_EQ(worker_task_prompt(context, f), context.first + "\n\n" + context.second +
                                                  "\n\nMission feature F1: work on F1\n"
                                                  "Expected behavior: builds; passes");
  }
}

// When the features of a milestone are completed, a dispatch adds a review of the finished feature
// and a user test of the milestone. The second dispatch at the end must not add them again.
TEST_F(MissionToolsTest, AFinishedMilestoneGetsReviewFeaturesOnce) {
  auto done = feature("done", vmi::FeatureStatus::Completed, {}, {"a.txt"});
  done.milestone = "M1";
  done.fulfills = {"a1"};
  create("m", vmi::MissionState::Running, {done});
  {
    // `create` writes no assertions, so the node is added by hand here. The block closes its store
    // before the dispatch opens the graph.
    auto store = graph();
    vmi::Assertion assertion;
    assertion.assertion_id = "a1";
    assertion.description = "a.txt exists";
    assertion.milestone = "M1";
    vm::VeskMemoryNode node;
    // The id is chosen here because the mission's edge below has to point at this node.
    node.id = base::new_uuid_v4();
    node.memory_category = vm::MemoryCategory::Assertion;
    node.agent_id = kAgent;
    node.node_type = vm::AssertionPayload{vmi::mission_value(assertion)};
    ASSERT_TRUE(store.write_node(node));
    auto loaded = vmi::load_mission_subgraph(store, kAgent, "m");
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto mission_node = store.read_node(loaded->mission_node_id);
    // Two layers are checked: the read itself may fail, and it may succeed without finding a node.
    ASSERT_TRUE(mission_node && *mission_node);
    (*mission_node)->edges.push_back(vm::VeskEdge{node.id, std::string(vmi::kHasAssertion)});
    // The edge was added to a copy in memory; without this write the mission would not lead to its
    // assertion.
    ASSERT_TRUE(store.write_node(**mission_node));
  }
  // The user test is injected but not runnable, because it waits for "scrutiny-done", which is
  // still pending.
  auto first = call("mission_dispatch", {{"mission_id", "m"}, {"dry_run", true}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      *first,
      R"({"dispatched":false,"dry_run":true,"injected_validation_features":["scrutiny-done","user-test-M1"],"mission_id":"m","ok":true,"parallel_batches":[["scrutiny-done"]],"runnable_features":["scrutiny-done"]})");
  auto store = graph();
  // The injected features are read back from the graph, so a dry run, though it sends no work,
  // does write them.
  auto loaded = vmi::load_mission_subgraph(store, kAgent, "m");
  ASSERT_TRUE(loaded) << loaded.error().text();
  std::vector<std::string> written;
  for (const auto& f : loaded->features) {
    if (f.feature_id == "done") continue;
    auto text = vmi::mission_value(f);
    written.push_back(vm::compact_text(text));
  }
  // The chain is visible in the preconditions: the review follows "done", and the user test
  // follows the review. The user test takes over assertion "a1" from the milestone and names the
  // calling agent as its supervisor.
  EXPECT_EQ(
      written,
      (std::vector<std::string>{
          R"({"feature_id":"scrutiny-done","description":"Scrutiny review for feature done","status":"pending","milestone":"M1","touches_files":["a.txt"],"preconditions":["done"],"expected_behavior":["Review implementation vs expected behavior","Record blocking issues in handoff if found"],"verification_steps":[],"fulfills":[]})",
          R"({"feature_id":"user-test-M1","description":"Interactive user testing for milestone M1","status":"pending","milestone":"M1","touches_files":[],"preconditions":["scrutiny-done"],"expected_behavior":["Walk through user-visible flows","Confirm acceptance criteria with operator"],"verification_steps":[{"kind":"agent_supervise","agent_id":")" +
              kAgent +
              R"(","task":"User-test milestone M1","success_criteria":"Operator confirms milestone acceptance"}],"fulfills":["a1"]})"}));
  auto again = call("mission_dispatch", {{"mission_id", "m"}, {"dry_run", true}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::parse(*again)["injected_validation_features"], json::array());
}

TEST_F(MissionToolsTest, VerificationNotesEachCheckAndStopsAtTheFirstFailure) {
  using Step = types::VerificationStep;
  types::ExecPolicy full;
  full.mode = types::ExecSecurityMode::Full;
  // Shell steps are subject to the agent's exec policy, so it is opened fully here to let the
  // commands run and leave the verdict to the steps.
  context_.exec_policy = full;
  // The second argument is the exit code the step expects, so `exit 3` passes with 3 and fails
  // with 0.
  auto shell = [](std::string cmd, std::int32_t code) {
    return Step{Step::ShellCommand{cmd, code}};
  };
  struct Case {
    std::vector<Step> steps;
    MissionToolResult<std::vector<std::string>> expected;
  };
  // No steps means success without notes. Browser and supervise steps are noted and do not fail
  // the run. A failing command reports its code, the expected code and its trimmed stderr. `true
  // missing.vesk` would exit with 0, yet it fails because the `.vesk` file it names is not in the
  // workspace.
  const std::vector<Case> cases = {
      {{}, std::vector<std::string>{}},
      {{Step{Step::BrowserFlow{"http://127.0.0.1/", "loads"}},
        Step{Step::AgentSupervise{"x", "review", "ok"}}, shell("exit 3", 3)},
       std::vector<std::string>{"browser flow skipped in host stub: http://127.0.0.1/",
                                "agent supervise deferred: review", "shell ok: exit 3"}},
      {{shell("echo bad >&2; exit 3", 0), shell("touch never-run", 0)},
       std::unexpected(MissionToolError::failed("shell verification failed (exit 3 != 0): bad"))},
      {{shell("true missing.vesk", 0)},
       std::unexpected(MissionToolError::failed("vesk file not found: " +
                                                (workspace() / "missing.vesk").string()))},
  };
  for (const auto& c : cases) {
    vmi::Assertion assertion;
    assertion.assertion_id = "a";
    assertion.verification_steps = c.steps;
    auto outcome = run_assertion_verification(assertion, workspace(), context_);
    if (c.expected) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(outcome->notes, *c.expected);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.expected.error());
    }
  }
  // This file would come from the step after the failing one, so its absence shows that the run
  // stopped there.
  EXPECT_FALSE(std::filesystem::exists(workspace() / "never-run"));
}

// A command stored in an assertion passes through the same policy as the agent's own commands, so
// keeping it in the graph does not widen what the agent may run.
TEST_F(MissionToolsTest, AStoredCommandGetsNoMoreThanTheAgentsExecPolicyAllows) {
  types::ExecPolicy deny;
  deny.mode = types::ExecSecurityMode::Deny;
  context_.exec_policy = deny;
  vmi::Assertion assertion;
  assertion.verification_steps = {
      types::VerificationStep{types::VerificationStep::ShellCommand{"touch made-anyway", 0}}};
  auto outcome = run_assertion_verification(assertion, workspace(), context_);
  ASSERT_FALSE(outcome);
  // A command the policy forbids is told apart from one that ran and failed: the kind is Refused.
  // The text is compared by its start, since the rest is the policy's own reason.
  EXPECT_EQ(outcome.error().kind, MissionToolErrorKind::Refused);
  EXPECT_TRUE(outcome.error().text().starts_with("shell verification refused: "))
      << outcome.error().text();
  EXPECT_FALSE(std::filesystem::exists(workspace() / "made-anyway"));
}

}  // namespace
}  // namespace velmiros::runtime::mission
