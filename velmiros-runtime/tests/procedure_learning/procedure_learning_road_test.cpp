// Procedure learning end to end: real turns through the fake provider promote a tool pattern,
// whose proposals reach the agent's ledger; the procedure proposal is validated by a stand-in
// `vesk validate --strict`, refused while rejected, adopted into the graph and the promoted skill
// folder, and reused by a later turn, which moves its fitness and count. Fakes: the fake
// provider server, scripted tool results, a shell script in place of `vesk`.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_provider_driver.hpp"
#include "test_env.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/loop/agent_loop.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"
#include "velmiros/runtime/tool_runner/trajectory_frame.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;
using test_support::FakeProviderServer;
using test_support::ScriptedReply;

class ProcedureLearningRoadTest : public ::testing::Test {
 protected:
  ProcedureLearningRoadTest() {
    auto opened = memory::open_memory_substrate(home_.path() / "memory.db", 0.1f, {});
    EXPECT_TRUE(opened.has_value());
    substrate_ = *opened;
    session_.id = base::new_uuid_v4();
    session_.agent_id = base::new_uuid_v4();
    agent_ = base::to_string(session_.agent_id);
    home_path_ = home_.path();
    manifest_.name = "learner";
    manifest_.model.provider = "fake";
    manifest_.model.model = "fake/fake-model";
    limits_.max_iterations = 5;
    auto writer = AgentGraphMemoryWriter::open(home_.path(), agent_);
    EXPECT_TRUE(writer.has_value());
    if (writer) writer_ = *writer;
  }

  // One turn that searches the web once and answers.
  void search_turn(const std::string& message) {
    server_.enqueue(ScriptedReply::of_tool_calls({{"c1", "web_search", {{"query", "notes"}}}}));
    server_.enqueue(ScriptedReply::of_text("Found the notes."));
    auto driver = fake_provider_driver(server_);
    ASSERT_TRUE(driver.has_value());
    AgentLoopInputs inputs{.manifest = manifest_,
                           .session = session_,
                           .substrate = *substrate_,
                           .user_message = message,
                           .driver = *driver};
    inputs.limits = limits_;
    inputs.tools = {{"web_search",
                     "a test tool",
                     {{"type", "object"}, {"properties", nlohmann::json::object()}}}};
    inputs.tool_dispatch = {
        .execute =
            [](const ToolCall& call, const ToolCallContext& context) {
              const auto started = std::chrono::steady_clock::now();
              ToolExecution execution{"results for " + call.input.dump()};
              if (context.trajectory) {
                record_tool_trajectory_frame(
                    TrajectorySlot{context.trajectory, context.trajectory_index}, call.name,
                    context.tool_use_id, started, execution.content, execution.is_error);
              }
              return execution;
            },
        .time_limit = [](std::string_view) { return std::chrono::milliseconds(5000); }};
    inputs.env = test_env({});
    inputs.graph_memory = writer_;
    inputs.home_dir = &home_path_;
    inputs.time_limits.session_save = std::chrono::seconds(10);
    auto output = run_agent_loop(inputs);
    ASSERT_TRUE(output.has_value()) << output.error().text();
  }

  // The agent's proposals once `count` are there (the gate's job runs detached).
  std::vector<ProposalSummary> proposals_when(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto listed = list_proposals(home_.path(), agent_, 200);
      if (listed && listed->size() >= count) return *listed;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  std::optional<vm::ProcedureArtifact> graph_procedure(const std::string& id) {
    auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home_.path(), agent_));
    if (!store) return std::nullopt;
    auto listed = vm::list_procedural_nodes(*store);
    if (!listed) return std::nullopt;
    for (auto& artifact : *listed) {
      if (artifact.id == id) return artifact;
    }
    return std::nullopt;
  }

  // A `vesk` that records its arguments and answers with the scripted code and stderr.
  std::string stand_in_vesk(int code, const std::string& stderr_text) {
    const auto path = home_.path() / "vesk";
    // The validated file is the system's temporary one: the stand-in keeps a copy in the test's
    // home and removes it, so that no run leaves it behind.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '"
                        << (home_.path() / "args").string() << "'\ncp \"$2\" '"
                        << (home_.path() / "validated").string() << "'\nrm -f \"$2\"\nprintf '"
                        << stderr_text << "' >&2\nexit " << code << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string() + " validate %p --strict";
  }

  test_support::TestDir home_;
  std::filesystem::path home_path_;
  std::shared_ptr<memory::MemorySubstrate> substrate_;
  memory::Session session_;
  std::string agent_;
  types::AgentManifest manifest_;
  types::RuntimeLimitsConfig limits_;
  std::shared_ptr<AgentGraphMemoryWriter> writer_;
  FakeProviderServer server_;
};

TEST_F(ProcedureLearningRoadTest, APatternLearnedFromTurnsIsProposedValidatedAdoptedAndReused) {
  for (int i = 0; i < 3; ++i) search_turn("search the web for the release notes");
  // The third observation promotes the pattern: its proposal, then the minted procedure's.
  const auto listed = proposals_when(2);
  ASSERT_EQ(listed.size(), 2u);
  const auto mint = std::find_if(listed.begin(), listed.end(),
                                 [](const auto& row) { return row.kind == "procedure_mint"; });
  ASSERT_NE(mint, listed.end());
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [](const auto& row) { return row.kind == "pattern_promote"; }));
  auto ledger = open_proposal_ledger(home_.path(), agent_);
  ASSERT_TRUE(ledger);
  auto record = get_improvement_proposal(*ledger, mint->id);
  ASSERT_TRUE(record && *record);
  auto artifact = vm::deserialize_procedure_artifact((*record)->proposed_vesk_text);
  ASSERT_TRUE(artifact) << artifact.error().json_text();
  EXPECT_EQ(artifact->lifecycle, vm::ProcedureLifecycle::Candidate);
  EXPECT_EQ(artifact->required_tools, std::vector<std::string>{"web_search"});
  EXPECT_EQ(artifact->observation_count, 3u);
  // The draft folder follows the submission on the job's thread.
  const auto staged = procedure_staging_dir(home_.path(), agent_, artifact->id) / "procedure.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(staged) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(staged));

  // Rejected by the external validator: adoption changes nothing.
  auto env = test_env({{"VESK_IMPROVEMENT_PROPOSALS_EXTERNAL_VALIDATE",
                        stand_in_vesk(3, "line 2: unknown transform")}});
  auto rejected =
      validate_proposal(home_.path(), agent_, mint->id, ProposalValidateMode::External, env);
  ASSERT_TRUE(rejected) << rejected.error().text();
  EXPECT_FALSE(rejected->accepted);
  EXPECT_EQ(rejected->validation_error, "external validate process exited with status: Some(3)");
  std::ifstream args_file(home_.path() / "args");
  std::string word, validated_path, strict;
  args_file >> word >> validated_path >> strict;
  EXPECT_EQ(word, "validate");
  EXPECT_EQ(strict, "--strict");
  EXPECT_FALSE(std::filesystem::exists(validated_path)) << validated_path;
  std::ifstream copy(home_.path() / "validated");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), (*record)->proposed_vesk_text);
  auto refused = adopt_proposal(home_.path(), agent_, mint->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "proposal is not structurally accepted; run validate first");
  EXPECT_FALSE(graph_procedure(artifact->id));

  // Accepted, adopted once, then adopted again without a second write.
  env = test_env({{"VESK_IMPROVEMENT_PROPOSALS_EXTERNAL_VALIDATE", stand_in_vesk(0, "")}});
  auto accepted =
      validate_proposal(home_.path(), agent_, mint->id, ProposalValidateMode::External, env);
  ASSERT_TRUE(accepted && accepted->accepted) << (accepted ? "" : accepted.error().text());
  auto adopted = adopt_proposal(home_.path(), agent_, mint->id);
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_FALSE(adopted->idempotent);
  EXPECT_EQ(adopted->kind, "procedure_mint");
  auto again = adopt_proposal(home_.path(), agent_, mint->id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->idempotent);
  EXPECT_EQ(again->graph_node_id, adopted->graph_node_id);
  const auto promoted = procedure_promoted_dir(home_.path(), agent_, artifact->id);
  for (const auto* file : {"SKILL.md", "skill.toml", "HAND.toml", "procedure.vesk",
                           "execution_plan.json", "procedure.json"}) {
    EXPECT_TRUE(std::filesystem::exists(promoted / file)) << file;
  }
  auto stored = graph_procedure(artifact->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lifecycle, vm::ProcedureLifecycle::Promoted);

  // A later turn of the same task is offered the procedure; its success is reported back.
  const auto ok_before = procedure_learning_counters().procedure_reuse_outcome_ok.load();
  search_turn("web_research: search the web for the release notes");
  auto reused = graph_procedure(artifact->id);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->observation_count, 4u);
  EXPECT_FLOAT_EQ(reused->fitness, std::min(1.0f, artifact->fitness + 0.04f));
  EXPECT_EQ(procedure_learning_counters().procedure_reuse_outcome_ok.load(), ok_before + 1);
}

}  // namespace
}  // namespace velmiros::runtime
