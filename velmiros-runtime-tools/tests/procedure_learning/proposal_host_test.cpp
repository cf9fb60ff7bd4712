// The proposal ledger and host: the hash check, listing bounds, validation verdicts and their
// messages, adoption's refusals and repairs, failure-recurrence patches and the offline
// aggregate over a graph written by the test. Real SQLite files in a temporary home.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "test_env.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/procedure_learning/offline_learning_aggregate.hpp"
#include "velmiros/runtime/procedure_learning/procedure_feedback.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"
#include "velmiros/runtime/procedure_learning/procedure_mint.hpp"
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"
#include "velmiros/runtime/procedure_learning/proposal_validation.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_maintenance.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;

// The proposed hash is computed from the text itself, so a submission made with the same text
// passes the hash check. Passing a different text to submit_proposal is how a test provokes a
// mismatch.
ProposalEnvelope envelope_for(std::string_view text, std::string kind = "pattern_promote") {
  return {.original_hash = "orig",
          .proposed_hash = sha256_hex(text),
          .kind = std::move(kind),
          .rationale = "because"};
}

// A small text that passes the strict level: the `graph` header, then two non-empty lines, of
// which one is a transform line and one a section.
const std::string kProgram = "graph\nt1 transform\n## section\n";

// Gives each test its own temporary home and a random agent id, so ledgers and graphs do not mix.
// Tests submit a text, validate it and then adopt it, in that order, because adoption asks for an
// accepting verdict. The functions under test get the home and the agent on each call, so the
// state they share lies in the files beneath that home.
class ProposalHostTest : public ::testing::Test {
 protected:
  std::filesystem::path home() const { return home_.path(); }
  // A function that returns a value cannot use ASSERT, so a refused submission is recorded as a
  // failure and yields the nil id; the test then carries on with an id that names no proposal.
  base::Uuid submit(std::string_view text, std::string kind = "pattern_promote") {
    auto id = submit_proposal(home(), agent_, envelope_for(text, std::move(kind)), text);
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id ? *id : base::Uuid{};
  }
  test_support::TestDir home_;
  // Has to be the text of a UUID, since the host refuses other agent ids.
  std::string agent_ = base::to_string(base::new_uuid_v4());
};

// Shows what submission forgives in a hash and what it does not, then how listing treats its limit
// and the agent id.
TEST_F(ProposalHostTest, HashCheckAndListingBounds) {
  auto padded = envelope_for(kProgram);
  // Upper case and surrounding blanks are forgiven in the hash, which is stored trimmed and in
  // lower case.
  for (auto& c : padded.proposed_hash) c = static_cast<char>(std::toupper(c));
  padded.proposed_hash = "  " + padded.proposed_hash + "\n";
  auto id = submit_proposal(home(), agent_, padded, kProgram);
  ASSERT_TRUE(id) << id.error().text();
  // One more newline in the text is enough for a mismatch: the text is hashed as it is, without
  // trimming.
  auto mismatch = submit_proposal(home(), agent_, envelope_for(kProgram), kProgram + "\n");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), ProcedureLearningError::of(ProcedureLearningErrorKind::HashMismatch,
                                                         std::string(kHashMismatchText)));
  // A limit of 0 still returns a row, so it means neither "none" nor an error.
  auto listed = list_proposals(home(), agent_, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().proposed_hash, sha256_hex(kProgram));  // stored normalised
  EXPECT_FALSE(listed->front().validation_error);
  // The same text may be submitted again: each call adds a row, so 1 + 3 gives 4.
  for (int i = 0; i < 3; ++i) submit(kProgram);
  EXPECT_EQ(list_proposals(home(), agent_, 1000)->size(), 4u);
  // A well-formed id that has no proposals gives an empty list, whereas the malformed id below is
  // an error.
  EXPECT_TRUE(list_proposals(home(), base::to_string(base::new_uuid_v4()), 5)->empty());
  EXPECT_EQ(list_proposals(home(), "../etc", 5).error(),
            ProcedureLearningError::invalid_input(std::string(kAgentIdNotUuidText)));
}

// Each case feeds one text to one validation level; no message, nullopt, means that the text was
// accepted.
TEST_F(ProposalHostTest, ValidationMessagesByModeAndText) {
  // Left without its closing brace, so that a case can either close it at once or add a steps
  // array first.
  const std::string artifact_head =
      R"({"schema_version":1,"id":"p","title":"T","intent":"I","summary":"s","fitness":1,)"
      R"("observation_count":1,"lifecycle":"draft")";
  const std::string step =
      R"({"step_id":"a","title":"t","kind":{"kind":"instruction","text":"x"}})";
  struct Case {
    std::string text;
    ProposalValidateMode mode;
    std::optional<std::string> message;
  };
  using M = ProposalValidateMode;
  // The header is matched after trimming and without regard to case, but must stand alone on its
  // line. JSON needs no header and is judged by its fields: procedure_id with schema_version is
  // checked as an execution plan, procedure_id alone as a lifecycle action. The same artifact
  // without steps passes the structural level and fails the strict one. For strict graphs an
  // indented `t9x` counts as a transform line, but a bare `##` does not count as a section,
  // because the space after it is missing.
  const std::vector<Case> cases = {
      {"   \n", M::Structural, "proposed_vesk_text is empty"},
      {std::string(1000001, 'x'), M::Structural, "proposed_vesk_text exceeds 1000000 bytes"},
      {"\n  GRAPH  \nanything", M::Structural, std::nullopt},
      {"graph extra words\n", M::Structural,
       "structural: first non-empty line must be `graph` (VESK file header)"},
      {artifact_head + "}", M::Structural, std::nullopt},
      {artifact_head + "}", M::Strict, "strict: procedure artifact must include at least one step"},
      {R"({"schema_version":1,"id":"p","title":"  ","intent":"I","summary":"s","fitness":1,)"
       R"("observation_count":1,"lifecycle":"draft","steps":[)" +
           step + "]}",
       M::Strict, "strict: procedure artifact requires non-empty title and intent"},
      {artifact_head + R"(,"steps":[)" + step + "]}", M::Strict, std::nullopt},
      {R"({"schema_version":1,"patch_id":"x","procedure_id":"p","rationale":"r","source_failure_ids":["f"]})",
       M::Strict, "strict: procedure patch must add steps, known failures, or recovery"},
      {R"({"procedure_id":"p","schema_version":1})", M::Strict,
       "strict: procedure execution plan requires procedure_id and steps"},
      {R"({"procedure_id":" "})", M::Strict,
       "strict: procedure lifecycle action requires procedure_id"},
      {"graph\nt1 x\n", M::Strict, "strict: expected at least two non-empty lines after `graph`"},
      {"graph\n##\nplain\n", M::Strict,
       "strict: add at least one `tN` transform line or a `## ` top-level section"},
      {"graph\n  t9x\nmore\n", M::Strict, std::nullopt},
      {kProgram, M::External, std::nullopt},  // no external command configured
  };
  for (const auto& c : cases) {
    // The label is cut to 80 bytes because one case is over a million bytes long.
    EXPECT_EQ(run_proposal_validator(c.mode, c.text, test_env({})), c.message)
        << c.text.substr(0, 80);
  }
  // A setting without %p is refused with a message instead of counting as unconfigured, which in
  // the table above let the same text pass.
  EXPECT_EQ(
      run_proposal_validator(M::External, kProgram,
                             test_env({{"VESK_IMPROVEMENT_PROPOSALS_EXTERNAL_VALIDATE", "true"}})),
      "VESK_IMPROVEMENT_PROPOSALS_EXTERNAL_VALIDATE must include a single %p placeholder "
      "(temp .vesk path)");
  // Blanks around the value are ignored and the single letter E selects External; an unknown word
  // falls back to Structural.
  EXPECT_EQ(default_validate_mode(test_env({{std::string(kDefaultValidateModeVar), " E "}})),
            M::External);
  EXPECT_EQ(default_validate_mode(test_env({{std::string(kDefaultValidateModeVar), "nonsense"}})),
            M::Structural);
}

// The external level writes the text to a temporary file and runs the command over its path;
// a temporary folder whose name is no text refuses before any command runs.
TEST_F(ProposalHostTest, ExternalValidatorVerdictsAndTheTemporaryPathCheck) {
  // The command copies its input here, which lets the test read what the validator wrote after the
  // temporary file has served its purpose.
  const auto seen = home() / "seen";
  // The byte 0xFF cannot occur in valid UTF-8, so no path through this folder can be put into the
  // command as text.
  const auto no_text_dir = home() / "tmp\xff";
  std::filesystem::create_directories(no_text_dir);
  struct Case {
    std::string command;
    std::optional<std::string> tmpdir;
    std::optional<std::string> message;
  };
  // The temporary files go to a folder of the test's own, which goes with it.
  const auto own_tmp = home() / "tmp";
  std::filesystem::create_directories(own_tmp);
  // The second command reaches exit 3 only if the file exists when it runs; a missing file would
  // end with status 1 and another message. That makes the case prove the write as well as the
  // reporting of the status.
  const std::vector<Case> cases = {
      {"cp %p " + seen.string(), own_tmp.string(), std::nullopt},
      {"test -f %p && exit 3", own_tmp.string(),
       "external validate process exited with status: Some(3)"},
      {"cp %p " + seen.string() + ".2", no_text_dir.string(), "temp path not utf-8"},
  };
  const char* kept_tmpdir = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::optional<std::string> tmpdir_before =
      kept_tmpdir ? std::optional<std::string>(kept_tmpdir) : std::nullopt;
  for (const auto& c : cases) {
    if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    const auto verdict = run_proposal_validator(
        ProposalValidateMode::External, kProgram,
        test_env({{"VESK_IMPROVEMENT_PROPOSALS_EXTERNAL_VALIDATE", c.command}}));
    // TMPDIR belongs to the whole process, so it is put back after each run, and a variable that
    // was unset before is unset again rather than left empty.
    if (tmpdir_before) {
      ::setenv("TMPDIR", tmpdir_before->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(verdict, c.message) << c.command;
  }
  std::ifstream copied(seen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), kProgram);  // untrimmed
  // The third command would have created this file, so its absence shows that the command did not
  // run.
  EXPECT_FALSE(std::filesystem::exists(seen.string() + ".2"));
}

// Follows one proposal through refusal, acceptance, adoption and a later rejection, then asks for
// an id the ledger does not hold.
TEST_F(ProposalHostTest, VerdictsAreStoredAndAdoptionNeedsTheLatestToAccept) {
  const auto good = submit(kProgram);
  // Never validated, then rejected: adoption refuses both and writes no node.
  const auto not_accepted =
      ProcedureLearningError::conflict("proposal is not structurally accepted; run validate first");
  EXPECT_EQ(adopt_proposal(home(), agent_, good).error(), not_accepted);
  auto strict = validate_proposal(home(), agent_, good, ProposalValidateMode::Strict);
  ASSERT_TRUE(strict && strict->accepted);
  auto adopted = adopt_proposal(home(), agent_, good);
  ASSERT_TRUE(adopted) << adopted.error().text();
  // False marks an adoption that did new work; the repair test further down gets true when a node
  // already stands.
  EXPECT_FALSE(adopted->idempotent);
  // A failing re-validation of an adopted row keeps its adoption, and refuses a new one.
  {
    // The inner block ends the life of this ledger handle before validation opens the file for
    // itself.
    auto ledger = open_proposal_ledger(home(), agent_);
    ASSERT_TRUE(ledger);
    // Writes to the table directly because submission would refuse a text that does not match its
    // hash. Validation reads the stored text again and judges its form, so the verdict below names
    // the missing header.
    ASSERT_TRUE(ledger->db().exec("UPDATE improvement_proposals SET proposed_vesk_text = 'x'"));
  }
  auto failed = validate_proposal(home(), agent_, good, ProposalValidateMode::Structural);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->accepted);
  // Adoption and verdict are separate facts of a row: the adoption time stays while the new
  // validation error is stored beside it.
  auto row = list_proposals(home(), agent_, 10)->front();
  EXPECT_TRUE(row.adopted_at);
  EXPECT_EQ(row.validation_error,
            "structural: first non-empty line must be `graph` (VESK file header)");
  // An earlier adoption does not shortcut the check; the latest verdict is what counts.
  EXPECT_EQ(adopt_proposal(home(), agent_, good).error(), not_accepted);

  const auto unknown = base::new_uuid_v4();
  EXPECT_EQ(adopt_proposal(home(), agent_, unknown).error(),
            ProcedureLearningError::not_found(std::string(kProposalNotFoundText)));
  // An unknown id is reported differently by the two calls: adoption has a not-found error of its
  // own, while validation passes on the ledger's query error.
  EXPECT_EQ(validate_proposal(home(), agent_, unknown, std::nullopt).error(),
            ProcedureLearningError::of(ProcedureLearningErrorKind::Ledger,
                                       "sqlite: Query returned no rows"));
}

TEST_F(ProposalHostTest, APatternNodeKeepsTheFirst256KiBOfItsProgramAsBytes) {
  // A two-byte character straddles byte 262,144: the node keeps bytes, not characters.
  std::string text = kProgram;
  // Fills the text to 262,143 bytes, so the first byte of the two-byte character is number
  // 262,144, the last one kept, and its second byte falls outside.
  text.append(262'143 - text.size(), 'a');
  text += "\xC3\xA9 and more";
  // The hyphenated spelling of the kind must also lead to a pattern node, or the std::get below
  // would throw.
  const auto id = submit(text, "pattern-promote");
  ASSERT_TRUE(validate_proposal(home(), agent_, id, std::nullopt)->accepted);
  auto adopted = adopt_proposal(home(), agent_, id);
  ASSERT_TRUE(adopted) << adopted.error().text();
  auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home(), agent_));
  ASSERT_TRUE(store);
  auto node = store->read_node(adopted->graph_node_id);
  ASSERT_TRUE(node && *node);
  const auto& pattern = std::get<vm::ProceduralNode>((*node)->node_type);
  ASSERT_EQ(pattern.compiled_graph.size(), 262'144u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 256 KiB each.
  EXPECT_TRUE(std::string(pattern.compiled_graph.begin(), pattern.compiled_graph.end()) ==
              text.substr(0, 262'144));
  // The node carries the proposal's id, which leads from the graph back to the ledger row.
  EXPECT_EQ(pattern.trace_id, base::to_string(id));
}

TEST_F(ProposalHostTest, AdoptionRepairsAnUnmarkedLedgerAndRefusesAMissingNode) {
  // A kind other than a pattern promotion; the node planted below for it is a semantic fact, not a
  // procedural one.
  const auto id = submit(kProgram, "some_other_kind");
  ASSERT_TRUE(validate_proposal(home(), agent_, id, std::nullopt)->accepted);
  // A fact of an earlier adoption whose ledger mark was lost.
  auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home(), agent_));
  ASSERT_TRUE(store);
  // The tag made of "proposal:" and the id is what links a fact to its proposal, and adoption must
  // find the existing node by it instead of writing a second one.
  vm::SemanticNode fact{.fact = "earlier", .tags = {"proposal:" + base::to_string(id)}};
  vm::VeskMemoryNode node{.id = base::new_uuid_v4(), .agent_id = agent_, .node_type = fact};
  ASSERT_TRUE(store->write_node(node));
  // The counter is not tied to this test's home, so the check below compares with the value read
  // here and not with zero.
  const auto repairs = proposal_counters().adopt_ledger_repair.load();
  auto repaired = adopt_proposal(home(), agent_, id);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(repaired->idempotent);
  EXPECT_EQ(repaired->graph_node_id, node.id);
  EXPECT_EQ(proposal_counters().adopt_ledger_repair.load(), repairs + 1);
  // The node goes away: the marked row is not adopted again.
  ASSERT_EQ(vm::delete_graph_nodes(*store, {base::to_string(node.id)}), 1u);
  // A marked row without its node is an error and not a reason to write the node anew; the text
  // names the two ways out.
  EXPECT_EQ(adopt_proposal(home(), agent_, id).error().text(),
            "proposal is marked adopted in the ledger but the graph node is missing; restore "
            "from snapshot or clear adoption manually");
}

// Checks first which steps and how many recovery texts a failure text produces, then which
// recurrences become patches and how a patch gets its id.
TEST(FailureRecurrencePatches, GuardStepsAndRecoveryFollowTheFailureText) {
  struct Case {
    std::string text;
    std::vector<std::string> steps;
    std::size_t recovery;
  };
  // Letter case is ignored and one text can match several groups. Every text gets the precheck and
  // two recovery texts; the validation gate and the retry gate add one text each, so the third
  // case has 2 + 1 + 1 = 4. The human review step adds none, and an empty text keeps just the
  // basics.
  const std::vector<Case> cases = {
      {"access DENIED by policy", {"failure-precheck", "human-review-policy"}, 2},
      {"request TIMEOUT", {"failure-precheck", "retry-budget-gate"}, 3},
      {"syntax error, validation failed, rate limited",
       {"failure-precheck", "validation-gate", "retry-budget-gate"},
       4},
      {"could not be generated", {"failure-precheck", "retry-budget-gate"}, 3},
      {"", {"failure-precheck"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& step : recurrence_guard_steps(c.text)) ids.push_back(step.step_id);
    EXPECT_EQ(ids, c.steps) << c.text;
    EXPECT_EQ(recurrence_recovery_texts(c.text).size(), c.recovery) << c.text;
  }
  // Of the two entries for the same failure, the one seen twice leaves no patch and the one seen
  // three times leaves one.
  const auto patches = recurrence_patches({{"tool:boom", "boom", 2}, {"tool:boom", "boom", 3}},
                                          "proc:1", kRecurrencePatchMinOccurrences);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].rationale, "Recurring failure observed 3 times: boom");
  EXPECT_EQ(patches[0].patch_id.size(), 6u + 36u);
  // The id stays the same whether the failure was seen 3 or 9 times, but changes with its text. A
  // later run can therefore recognise a patch that it has already proposed.
  EXPECT_EQ(patches[0].patch_id,
            recurrence_patches({{"tool:boom", "boom", 9}}, "proc:1", 3)[0].patch_id);
  EXPECT_NE(patches[0].patch_id,
            recurrence_patches({{"tool:boom", "boom!", 3}}, "proc:1", 3)[0].patch_id);
}

// The aggregate over a graph the test writes: a pattern promoted, a bad one demoted and
// retired, a failure repeated three times written once as an anti-pattern and proposed as a
// patch of the stored procedure; a second run writes no second anti-pattern.
TEST_F(ProposalHostTest, OfflineAggregatePromotesDemotesAndTurnsRecurringFailuresIntoPatches) {
  // Nothing has been submitted in this test, so it makes the agent's folder itself before the
  // graph store is opened in it.
  std::filesystem::create_directories(home() / "agents" / agent_);
  auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home(), agent_));
  ASSERT_TRUE(store);
  auto good = vm::new_procedural_node("web_research", {"web_search"}, 0.8f);
  good.agent_id = agent_;
  // Three observations equal the fallback minimum of the promotion settings, so this pattern
  // stands exactly at that limit.
  std::get<vm::ProceduralNode>(good.node_type).pattern_observation_count = 3;
  auto bad = vm::new_procedural_node("flaky", {"shell_exec"}, 0.9f);
  bad.agent_id = agent_;
  // A reference into the node, so these changes must come before write_node: five failures and a
  // success rate of 0.19 make it the pattern to demote.
  auto& flaky = std::get<vm::ProceduralNode>(bad.node_type);
  flaky.prompt_eligible = true;
  flaky.failure_count = 5;
  flaky.success_rate = 0.19f;
  ASSERT_TRUE(store->write_node(good));
  ASSERT_TRUE(store->write_node(bad));
  vm::ProcedureArtifact procedure{.id = "proc:stored",
                                  .title = "Stored",
                                  .intent = "do it",
                                  .summary = "s",
                                  .fitness = 0.9f,
                                  .lifecycle = vm::ProcedureLifecycle::Promoted};
  ASSERT_TRUE(vm::insert_procedure_node(*store, agent_, procedure));
  // The messages differ in letter case and spacing alone and must count as one failure seen three
  // times, giving one anti-pattern below and not three.
  for (const auto* message : {"Permission  DENIED", "permission denied", "PERMISSION denied"}) {
    auto failure = vm::new_tool_error_failure_node("shell_exec", message, std::nullopt,
                                                   std::nullopt, std::nullopt);
    failure.agent_id = agent_;
    ASSERT_TRUE(store->write_node(failure));
  }

  // With false and an agent id the run covers that one agent; with true and no id, as in the later
  // calls, it covers every agent found under the home.
  const auto report = offline_learning_aggregate(home(), false, agent_);
  ASSERT_EQ(report.agents.size(), 1u);
  EXPECT_FALSE(report.agents[0].skipped) << report.agents[0].skip_reason.value_or("");
  EXPECT_EQ(report.patterns_promoted, 1u);
  EXPECT_EQ(report.patterns_demoted, 1u);
  EXPECT_EQ(report.anti_patterns_written, 1u);
  EXPECT_EQ(report.patch_proposals_submitted, 1u);
  // The node is read afresh from the store, since the local copy does not show what the aggregate
  // changed.
  auto retired = store->read_node(bad.id);
  ASSERT_TRUE(retired && *retired);
  EXPECT_TRUE(std::get<vm::ProceduralNode>((*retired)->node_type).retired);
  auto listed = list_proposals(home(), agent_, 10);
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(),
                          [](const auto& row) { return row.kind == "procedure_patch"; }),
            1);

  const auto second = offline_learning_aggregate(home(), true, std::nullopt);
  ASSERT_EQ(second.agents.size(), 1u);
  EXPECT_EQ(second.anti_patterns_written, 0u);
  EXPECT_EQ(second.patch_proposals_submitted, 0u);  // the same patch is already listed

  // A graph file that is no database is skipped with its reason; the others still run.
  const auto broken = base::to_string(base::new_uuid_v4());
  std::filesystem::create_directories(home() / "agents" / broken);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the aggregate opens it.
  std::ofstream(home() / "agents" / broken / "vesk_memory.db") << "not a database";
  const auto third = offline_learning_aggregate(home(), true, std::nullopt);
  // The report lists a skipped agent too, hence two entries but one processed.
  ASSERT_EQ(third.agents.size(), 2u);
  EXPECT_EQ(third.agents_processed, 1u);
  for (const auto& entry : third.agents) {
    EXPECT_EQ(entry.skipped, entry.agent_id == broken);
    if (entry.skipped) {
      // The fixed prefix is all that is compared, as what follows it is the detail of the failed
      // open.
      EXPECT_TRUE(entry.skip_reason->starts_with("open graph memory: "));
    }
  }
}

// A reused procedure's outcome is applied whatever its ranking: one at fitness 0 whose tools the
// turn did not list still moves, and only a procedure absent from the graph is "not found".
TEST_F(ProposalHostTest, ReuseOutcomesReachEveryProcedureOfTheAgent) {
  std::filesystem::create_directories(home() / "agents" / agent_);
  auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home(), agent_));
  ASSERT_TRUE(store);
  // One procedure with its tools and starting fitness, the outcome reported for it and the fitness
  // expected afterwards.
  struct Case {
    std::string id;
    std::vector<std::string> tools;
    float fitness;
    vm::TrajectoryOutcome outcome;
    float expected;
  };
  // The first success lifts 0 to 0.04. The other two rows test the ends of the range: from 0.98 a
  // success stops at 1, and from 0.05 an aborted turn stops at 0 instead of going negative.
  const std::vector<Case> cases = {
      {"proc:sunk", {"web_fetch"}, 0.0f, vm::TrajectoryOutcome::Success, 0.04f},
      {"proc:top", {}, 0.98f, vm::TrajectoryOutcome::Success, 1.0f},
      {"proc:low", {"shell_exec"}, 0.05f, vm::TrajectoryOutcome::Aborted, 0.0f},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vm::insert_procedure_node(*store, agent_,
                                          {.id = c.id,
                                           .title = "t",
                                           .intent = "i",
                                           .summary = "s",
                                           .required_tools = c.tools,
                                           .fitness = c.fitness,
                                           .observation_count = 3,
                                           .lifecycle = vm::ProcedureLifecycle::Promoted}));
  }
  for (const auto& c : cases) {
    auto applied = apply_procedure_reuse_outcome(
        *store, agent_, {.procedure_id = c.id, .failure_id = "turn:x", .outcome = c.outcome});
    EXPECT_TRUE(applied) << c.id << ": " << (applied ? "" : applied.error().text());
  }
  auto listed = vm::list_procedural_nodes(*store);
  ASSERT_TRUE(listed);
  for (const auto& c : cases) {
    // Looked up by id, so the test does not depend on the order in which the store lists
    // procedures.
    const auto it = std::find_if(listed->begin(), listed->end(),
                                 [&](const auto& artifact) { return artifact.id == c.id; });
    ASSERT_NE(it, listed->end()) << c.id;
    EXPECT_FLOAT_EQ(it->fitness, c.expected) << c.id;
    // The count goes from 3 to 4 for the aborted turn as well as for the successes.
    EXPECT_EQ(it->observation_count, 4u) << c.id;
    // The reported id is recorded on every procedure here, including the two whose outcome was a
    // success.
    EXPECT_EQ(it->source_failure_ids, std::vector<std::string>{"turn:x"}) << c.id;
  }
  // No procedure with this id was inserted, so the call must return an error naming it rather than
  // create one.
  auto missing = apply_procedure_reuse_outcome(*store, agent_, {.procedure_id = "proc:gone"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "procedure artifact not found: proc:gone");
}

}  // namespace
}  // namespace velmiros::runtime
