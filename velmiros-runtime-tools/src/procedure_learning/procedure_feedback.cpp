// Reuse outcomes applied to procedures, patch proposals after a failed reuse, and the guard
// patches of recurring failures.
#include "velmiros/runtime/procedure_learning/procedure_feedback.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"
#include "velmiros/runtime/procedure_learning/procedure_mint.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// Feeds the outcome of reused procedures back into the learning data.
// record_procedure_reuse_outcome changes the stored observation count and fitness of each
// procedure through apply_procedure_reuse_outcome, under a lock per agent. After a failed reuse,
// submit_patch_after_failed_reuse builds a patch for each procedure involved and submits it as a
// proposal, leaving the procedure itself unchanged. The recurrence functions only build patches in
// memory from repeated failure texts and touch no store.
constexpr std::uint64_t kPatchDedupListLimit = 200;

// Two turns of one agent may end together; the read-change-write of a procedure is kept
// whole per agent, so that neither turn's fitness step overwrites the other's.
std::mutex& reuse_lock_for(std::string_view agent_id) {
  static std::mutex guard;
  // The guard covers only this map, and the caller locks the returned mutex after the guard is
  // released. Entries are never removed, so the reference stays valid. std::less<> allows a lookup
  // by string_view without building a string.
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(guard);
  auto it = locks.find(agent_id);
  if (it == locks.end()) {
    it = locks.emplace(std::string(agent_id), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

// A plain substring search, so "validat" covers both "validate" and "validation". The text must be
// lowered beforehand and the words given in lower case.
bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  });
}

vm::ProcedureStep guard_step(std::string id, std::string title, vm::ProcedureStepKind::Kind kind,
                             std::string first, std::string rationale) {
  return {.step_id = std::move(id),
          .title = std::move(title),
          .kind = {.kind = kind, .first = std::move(first)},
          .rationale = std::move(rationale)};
}

// Name-based UUID in the OID namespace: the same name always gives the same text, so a patch built
// again from the same input keeps its id.
std::string oid_uuid_text(std::string_view name) {
  boost::uuids::name_generator_sha1 generate(boost::uuids::ns::oid());
  const auto uuid = generate(name.data(), name.size());
  base::Uuid out;
  std::copy(uuid.begin(), uuid.end(), out.bytes.begin());
  return base::to_string(out);
}

// The agent's first procedure with this id, newest node first. Not the ranked search: it leaves
// out a procedure that scores 0 (fitness 0 and none of its tools offered), whose reuse would
// then never count, so a procedure that fell to 0 could never climb back.
vm::StoreResult<std::optional<vm::ProcedureArtifact>> agent_procedure(
    vm::GraphMemoryStore& store, std::string_view agent_id, std::string_view procedure_id) {
  auto nodes = store.query_nodes_by_type(vm::kind_tag(vm::NodeKind::Procedural));
  if (!nodes) return std::unexpected(nodes.error());
  for (const auto& node : *nodes) {
    if (node.agent_id != agent_id) continue;
    const auto* procedure = std::get_if<vm::ProceduralNode>(&node.node_type);
    if (!procedure) continue;
    // A procedure that does not read as an artifact is passed over, not reported, so the caller
    // sees it as not found.
    auto artifact = vm::node_procedure_artifact(*procedure);
    if (artifact && artifact->id == procedure_id) return artifact;
  }
  return std::nullopt;
}

}  // namespace

// Losses weigh more than gains: one failure takes back two successes (0.08 against 0.04), and an
// abort takes back three.
float reuse_fitness_step(vm::TrajectoryOutcome outcome) {
  switch (outcome) {
    case vm::TrajectoryOutcome::Success:
      return 0.04f;
    case vm::TrajectoryOutcome::PartialSuccess:
      return 0.01f;
    case vm::TrajectoryOutcome::Failure:
      return -0.08f;
    case vm::TrajectoryOutcome::Aborted:
      return -0.12f;
  }
  // Reached only by a value outside the listed outcomes, which leaves the fitness unchanged.
  return 0.0f;
}

// Counts one reuse, moves the fitness and notes the failure id, then writes the artifact back. An
// unknown procedure id is an error, and nothing is written for it.
ProcedureLearningResult<void> apply_procedure_reuse_outcome(vm::GraphMemoryStore& store,
                                                            std::string_view agent_id,
                                                            const ProcedureReuseOutcome& report) {
  // Held from the read to the end of the write; released in between, two outcomes could start from
  // the same fitness and one step would be lost. The mutex is not recursive, so a caller must not
  // hold it already.
  std::lock_guard lock(reuse_lock_for(agent_id));
  auto found = agent_procedure(store, agent_id, report.procedure_id);
  if (!found) return std::unexpected(ProcedureLearningError::store(found.error().text()));
  if (!*found) {
    return std::unexpected(
        ProcedureLearningError::store("procedure artifact not found: " + report.procedure_id));
  }
  auto artifact = std::move(**found);
  // Stops at the largest value, since one more step would wrap the count to 0.
  if (artifact.observation_count < std::numeric_limits<std::uint32_t>::max()) {
    ++artifact.observation_count;
  }
  // Kept between 0 and 1: a failure at 0.05 gives 0 rather than -0.03, and a success at 0.98 gives
  // 1.
  artifact.fitness = std::clamp(artifact.fitness + reuse_fitness_step(report.outcome), 0.0f, 1.0f);
  // Each failure id is kept once, however often the same failure is reported.
  if (report.failure_id &&
      std::find(artifact.source_failure_ids.begin(), artifact.source_failure_ids.end(),
                *report.failure_id) == artifact.source_failure_ids.end()) {
    artifact.source_failure_ids.push_back(*report.failure_id);
  }
  if (auto written = vm::update_procedural_node(store, agent_id, artifact); !written) {
    return std::unexpected(ProcedureLearningError::store(written.error().text()));
  }
  return {};
}

// Returns nothing to the caller; errors show only in the counters and, for a single procedure, in
// the log.
void record_procedure_reuse_outcome(const std::filesystem::path& home, std::string_view agent_id,
                                    const std::vector<std::string>& procedure_ids,
                                    vm::TrajectoryOutcome outcome,
                                    const std::optional<std::string>& failure_id) {
  if (procedure_ids.empty()) return;
  auto& counters = procedure_learning_counters();
  auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home, agent_id));
  if (!store) {
    // A store that does not open counts as one error, whatever the number of procedures.
    bump(counters.procedure_reuse_outcome_error);
    return;
  }
  for (const auto& id : procedure_ids) {
    // Each procedure is applied and counted on its own, so one that fails does not keep the rest
    // from being recorded.
    auto applied = apply_procedure_reuse_outcome(
        *store, agent_id, {.procedure_id = id, .failure_id = failure_id, .outcome = outcome});
    if (applied) {
      bump(counters.procedure_reuse_outcome_ok);
      continue;
    }
    bump(counters.procedure_reuse_outcome_error);
    procedure_learning_log().warn(
        "failed to record procedure reuse outcome",
        {{"agent_id", agent_id}, {"procedure_id", id}, {"error", applied.error().text()}});
  }
}

// Uses nothing but its arguments: the same procedure id, failure id and text give the same patch
// text and so the same proposed hash, on which the duplicate check rests.
PatchProposal build_failed_reuse_patch(const vm::ProcedureArtifact& source,
                                       std::string_view failure_id, std::string_view failure_text) {
  PatchProposal out;
  const std::string failure(failure_text);
  out.patch = {
      .schema_version = 1,
      .patch_id = "patch:" + sha256_hex(source.id + ":" + std::string(failure_id) + ":" + failure),
      .procedure_id = source.id,
      .rationale = "Patch learned from failed reuse: " + failure,
      .add_steps = {guard_step("recovery-check", "Check prior failure before retry",
                               vm::ProcedureStepKind::Kind::Validate,
                               "previous failure is addressed", failure)},
      .add_known_failures = {failure},
      .add_recovery = {"Do not retry unchanged inputs after this failure."},
      .source_failure_ids = {std::string(failure_id)}};
  // This exact text is hashed below and later submitted beside the envelope. A change to the patch
  // must come before this line, or text and hash would no longer describe it.
  out.proposed_text = vm::serialize_procedure_patch_pretty(out.patch);
  // The original hash is taken over the serialized source, so the proposal records which form of
  // the procedure it was made against.
  out.envelope = {.schema_version = 1,
                  .original_hash = sha256_hex(vm::serialize_procedure_artifact(source)),
                  .proposed_hash = sha256_hex(out.proposed_text),
                  .kind = "procedure_patch",
                  .rationale = out.patch.rationale,
                  .freshness_at_proposal = vm::ContextFreshness::Unknown,
                  .impact_decision = vm::ImpactDecision::RequireImpactFirst};
  return out;
}

// Three results are possible: an id for a new proposal, an empty optional for a duplicate, and an
// error. Each path raises exactly one of the patch counters.
ProcedureLearningResult<std::optional<base::Uuid>> submit_procedure_patch_proposal(
    const std::filesystem::path& home, std::string_view agent_id,
    const vm::ProcedureArtifact& source, std::string_view failure_id,
    std::string_view failure_text) {
  auto& counters = procedure_learning_counters();
  if (!improvement_proposals_enabled()) {
    bump(counters.procedure_patch_submit_error);
    return std::unexpected(
        ProcedureLearningError::disabled(std::string("improvement proposals are disabled")));
  }
  const auto proposal = build_failed_reuse_patch(source, failure_id, failure_text);
  // The duplicate check is a help, not a condition: if the list cannot be read, the proposal is
  // submitted anyway.
  if (auto listed = list_proposals(home, agent_id, kPatchDedupListLimit)) {
    for (const auto& row : *listed) {
      // Only kind and hash are compared, so an earlier equal proposal blocks this one whatever
      // became of it. The hash covers the failure id too, so the same failure text under another
      // id counts as new.
      if (row.kind == "procedure_patch" && row.proposed_hash == proposal.envelope.proposed_hash) {
        bump(counters.procedure_patch_submit_dedup);
        return std::nullopt;
      }
    }
  }
  auto id = submit_proposal(home, agent_id, proposal.envelope, proposal.proposed_text);
  if (!id) {
    bump(counters.procedure_patch_submit_error);
    return std::unexpected(id.error());
  }
  bump(counters.procedure_patch_submit_ok);
  return std::optional<base::Uuid>(*id);
}

// Walks the stored procedures and picks those named, so an id the store does not list is passed
// over without an error. The first failed submission ends the walk; proposals submitted before it
// stay, though their ids are not returned.
ProcedureLearningResult<std::vector<base::Uuid>> submit_patches_for_reused_procedures(
    const std::filesystem::path& home, std::string_view agent_id,
    const std::vector<std::string>& procedure_ids, std::string_view failure_id,
    std::string_view failure_text) {
  std::vector<base::Uuid> submitted;
  // Answers before the store is opened, so a turn that reused no procedure costs nothing here.
  if (procedure_ids.empty()) return submitted;
  auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home, agent_id));
  if (!store) return std::unexpected(ProcedureLearningError::store(store.error().text()));
  auto listed = vm::list_procedural_nodes(*store);
  if (!listed) return std::unexpected(ProcedureLearningError::store(listed.error().text()));
  for (const auto& procedure : *listed) {
    if (std::find(procedure_ids.begin(), procedure_ids.end(), procedure.id) ==
        procedure_ids.end()) {
      continue;
    }
    auto id = submit_procedure_patch_proposal(home, agent_id, procedure, failure_id, failure_text);
    if (!id) return std::unexpected(id.error());
    // Duplicates give an empty optional and are left out, so the result names only new proposals.
    if (*id) submitted.push_back(**id);
  }
  return submitted;
}

// The end of the chain for callers that need no result: an error becomes a warning in the log.
void submit_patch_after_failed_reuse(const std::filesystem::path& home, std::string_view agent_id,
                                     const std::vector<std::string>& procedure_ids,
                                     std::string_view failure_id, std::string_view failure_text) {
  auto submitted =
      submit_patches_for_reused_procedures(home, agent_id, procedure_ids, failure_id, failure_text);
  if (!submitted) {
    procedure_learning_log().warn(
        "failed to submit procedure patch proposals after failed reuse",
        {{"agent_id", agent_id}, {"failure_id", failure_id}, {"error", submitted.error().text()}});
    return;
  }
  // Empty when no stored procedure matched or each match was a duplicate; neither is worth a log
  // line.
  if (submitted->empty()) return;
  procedure_learning_log().debug(
      "submitted procedure patch proposals after failed reuse",
      {{"agent_id", agent_id}, {"proposal_count", submitted->size()}, {"failure_id", failure_id}});
}

// A recorded failure is the text a tool or a program gave, kept in the graph: its words are all
// there is to go by (here and below).
std::vector<std::string> recurrence_recovery_texts(std::string_view failure_text) {
  const auto lowered = text::to_ascii_lower(failure_text);
  // These two texts are given for each failure; the word groups below add to them independently.
  // "Validation timeout" meets both groups and yields four texts.
  std::vector<std::string> out = {
      "Change inputs or repair the failed precondition before retrying.",
      "Do not continue downstream from a failed validation or blocked tool result."};
  if (contains_any(lowered, {"syntax", "validat"})) {
    out.emplace_back("Re-run validation and require semantic success before claiming completion.");
  }
  if (contains_any(lowered, {"timeout", "rate"})) {
    out.emplace_back(
        "Use bounded retry/backoff, then switch strategy instead of repeating the same call.");
  }
  return out;
}

// Tests the same first two word groups as recurrence_recovery_texts, so a patch's steps and its
// recovery texts fit together; a change to a group belongs in both. The permission group has a
// step only here.
std::vector<vm::ProcedureStep> recurrence_guard_steps(std::string_view failure_text) {
  using Kind = vm::ProcedureStepKind::Kind;
  const auto lowered = text::to_ascii_lower(failure_text);
  // The precheck is always first and carries the text as it was recorded; the lowered copy serves
  // only for the word search.
  std::vector<vm::ProcedureStep> out = {
      guard_step("failure-precheck", "Check recurring failure before continuing", Kind::Validate,
                 std::string(failure_text), "Added automatically from failure recurrence.")};
  if (contains_any(lowered, {"syntax", "validat"})) {
    out.push_back(guard_step("validation-gate", "Validate output before downstream actions",
                             Kind::Validate,
                             "tool response has semantic success, not just transport success",
                             "Blocks the anti-pattern of continuing after failed validation."));
  }
  if (contains_any(lowered, {"timeout", "rate"})) {
    out.push_back(guard_step("retry-budget-gate",
                             "Apply bounded retry or backoff before changing strategy",
                             Kind::Branch, "transient timeout/rate limit and retry budget remains",
                             "Avoids repeated unchanged calls during transient failures."));
  }
  // Tested apart from the groups above, so steps add up: "Permission denied: rate limit" gives the
  // precheck, the retry gate and the human review, in that order.
  if (contains_any(lowered, {"permission", "denied", "policy"})) {
    out.push_back(guard_step("human-review-policy", "Escalate policy-sensitive recovery",
                             Kind::HumanReview, "permission or policy failure recurred",
                             "Prevents unsafe automatic retries after policy blocks."));
  }
  return out;
}

// Builds one patch for each recurrence that reaches the minimum, in the order given; the result is
// empty if none does. Nothing is submitted here.
std::vector<vm::ProcedurePatch> recurrence_patches(
    const std::vector<FailureRecurrence>& recurrences, std::string_view procedure_id,
    std::uint32_t min_occurrences) {
  std::vector<vm::ProcedurePatch> out;
  for (const auto& r : recurrences) {
    if (r.occurrences < min_occurrences) continue;
    // The occurrence count is left out of the name on purpose of identity: the patch id stays the
    // same when a failure goes from 3 to 5 occurrences, although the rationale text changes.
    const auto name = std::string(procedure_id) + ":" + r.failure_key + ":" + r.failure_text;
    out.push_back({.schema_version = 1,
                   .patch_id = "patch:" + oid_uuid_text(name),
                   .procedure_id = std::string(procedure_id),
                   .rationale = "Recurring failure observed " + std::to_string(r.occurrences) +
                                " times: " + r.failure_text,
                   .add_steps = recurrence_guard_steps(r.failure_text),
                   .add_known_failures = {r.failure_text},
                   .add_recovery = recurrence_recovery_texts(r.failure_text),
                   .source_failure_ids = {r.failure_key}});
  }
  return out;
}

}  // namespace velmiros::runtime
