// Fix features of failed assertions and their proposals, the procedure-patch proposals of a
// hand-off's findings, and the adoption of a fix-feature proposal into its mission.
#include "velmiros/runtime/mission_remediation/mission_remediation.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/procedure_learning/procedure_feedback.hpp"
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/procedure_artifact.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::runtime::mission {
namespace {

namespace vm = vesk::memory;
namespace vmi = vesk::mission;

// Turns failures found during a mission into stored proposals, along two paths that share the
// proposal host. A failed assertion passes through a count threshold, becomes a fix-feature
// payload, is compared by hash with the listed proposals and is then submitted. A hand-off passes
// through a filter that keeps blocking issues and suggested skill changes, and each of those is
// submitted as a patch against one source procedure picked from the graph store. Nothing is kept
// in memory between calls, so the ids and hashes derived here have to come out the same for the
// same input.
constexpr std::uint64_t kDuplicateWindow = 200;
constexpr std::size_t kFixSlugChars = 20;
constexpr std::size_t kShortDigest = 12;
constexpr std::size_t kSubjectTitleChars = 80;

// Spelled out as ranges so that the result depends neither on the locale nor on the sign of char;
// the bytes of a non-ASCII character fail all three tests.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The stand-in procedure of an agent that has learned none to patch.
vm::ProcedureArtifact remediation_procedure(const types::Handoff& handoff,
                                            const std::string& subject) {
  // The subject goes in whole as the intent and as the instruction of the single step; only the
  // title is shortened. The id is built from the feature id, so two hand-offs of one feature get
  // the same procedure id.
  vm::ProcedureArtifact artifact;
  artifact.id = "mission-handoff-" + handoff.feature_id;
  artifact.schema_version = 1;
  artifact.title = std::string(text::utf8_prefix(subject, kSubjectTitleChars));
  artifact.intent = subject;
  artifact.summary = "Mission handoff remediation context";
  artifact.steps = {vm::ProcedureStep{
      .step_id = "handoff-context",
      .title = "Review handoff feedback",
      .kind = {.kind = vm::ProcedureStepKind::Kind::Instruction, .first = subject},
      .rationale = std::nullopt}};
  artifact.fitness = 0.5f;
  artifact.observation_count = 1;
  artifact.lifecycle = vm::ProcedureLifecycle::Candidate;
  return artifact;
}

// Scans the stored feature nodes for the skill of the given feature. A failed query, an unknown
// feature and a feature without a skill all give nullopt, and the caller treats them alike. A
// matching node without a skill does not end the scan, as a later node may carry one.
std::optional<std::string> followed_skill(vm::GraphMemoryStore& store,
                                          const std::string& feature_id) {
  auto nodes = store.query_nodes_by_type("feature");
  if (!nodes) return std::nullopt;
  for (const auto& node : *nodes) {
    auto feature = vmi::node_as_feature(node);
    if (feature && feature->feature_id == feature_id && feature->skill_name) {
      return feature->skill_name;
    }
  }
  return std::nullopt;
}

vm::ProcedureArtifact source_procedure(vm::GraphMemoryStore& store, const types::Handoff& handoff,
                                       const std::string& subject) {
  auto listed = vm::list_procedural_nodes(store);
  if (!listed || listed->empty()) return remediation_procedure(handoff, subject);
  const auto skill = followed_skill(store, handoff.feature_id);
  // A blank skill name is left out of the search, as it could otherwise match a procedure with an
  // equally blank title or intent.
  if (skill && !text::is_blank(*skill)) {
    for (const auto& procedure : *listed) {
      if (procedure.id == *skill || text::iequals_ascii(procedure.intent, *skill) ||
          text::iequals_ascii(procedure.title, *skill)) {
        return procedure;
      }
    }
  }
  return listed->front();
}

}  // namespace

// Counts the present failure on top of the stored ones and asks for remediation from the second
// failure on. A stored count of 0 gives 1 and no remediation; a stored count of 1 gives 2 and, for
// assertion a1, the fix feature fix-a1.
AssertionFailureOutcome assertion_failure_outcome(const vmi::Assertion& assertion,
                                                  bool auto_remediation) {
  // The count stops at its maximum, because an unsigned wrap to 0 would fall below the threshold
  // of two and end the remediation of a much-failed assertion.
  const std::uint32_t count = assertion.failed_count == std::numeric_limits<std::uint32_t>::max()
                                  ? assertion.failed_count
                                  : assertion.failed_count + 1;
  AssertionFailureOutcome out;
  if (auto_remediation && count >= 2) {
    out.remediation = FixRemediation{"fix-" + assertion.assertion_id, assertion.assertion_id};
  }
  return out;
}

// Builds a repeatable id from the first 20 ASCII letters and digits of the issue's description,
// case kept. For feature f1, "Login page returns 500 on submit" gives fix-f1-Loginpagereturns500o.
// Descriptions that agree in those 20 characters share an id.
std::string fix_feature_id_for_issue(const vm::DiscoveredIssue& issue,
                                     const types::Handoff& handoff) {
  std::string slug;
  for (char c : issue.description) {
    if (slug.size() == kFixSlugChars) break;
    if (is_ascii_alnum(c)) slug += c;
  }
  // A description without a single ASCII letter or digit, such as one in another script, would
  // leave the id ending in a bare hyphen.
  if (slug.empty()) slug = "blocking";
  return "fix-" + handoff.feature_id + "-" + slug;
}

// The text is both stored and hashed, so its bytes must be repeatable: the ordered JSON type keeps
// the members in the order written here. Reordering them changes the hash, and proposals already
// listed would no longer be recognised as duplicates.
std::string fix_feature_payload_compact(const vmi::MissionFixFeaturePayload& payload) {
  nlohmann::ordered_json out;
  out["schema"] = payload.schema;
  out["mission_id"] = payload.mission_id;
  out["feature_id"] = payload.feature_id;
  out["description"] = payload.description;
  if (payload.fixes_assertion_id) out["fixes_assertion_id"] = *payload.fixes_assertion_id;
  if (payload.milestone) out["milestone"] = *payload.milestone;
  if (payload.source_feature_id) out["source_feature_id"] = *payload.source_feature_id;
  // With the replace handler, invalid UTF-8 in a field becomes a replacement character; the
  // default handler would throw from here.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FixProposal fix_feature_proposal(const vmi::MissionFixFeaturePayload& payload,
                                 std::string rationale) {
  FixProposal out;
  out.proposed_text = fix_feature_payload_compact(payload);
  out.envelope.schema_version = 1;
  // This hash covers the identity of the fix, for example mission_fix:m1:fix-a1, and stays the
  // same when the description changes; proposed_hash follows the full text.
  out.envelope.original_hash =
      sha256_hex("mission_fix:" + payload.mission_id + ":" + payload.feature_id);
  out.envelope.proposed_hash = sha256_hex(out.proposed_text);
  out.envelope.kind = "mission_fix_feature";
  out.envelope.rationale = std::move(rationale);
  out.envelope.freshness_at_proposal = vm::ContextFreshness::Unknown;
  out.envelope.impact_decision = vm::ImpactDecision::RequireImpactFirst;
  return out;
}

// Returns the new proposal's id, or an empty optional when remediation is not due or the same
// proposal is already listed. An error comes only from the submission.
ProcedureLearningResult<std::optional<base::Uuid>> propose_assertion_fix(
    const std::filesystem::path& home, std::string_view agent_id, std::string_view mission_id,
    const vmi::Assertion& assertion, bool auto_remediation) {
  auto fix = assertion_failure_outcome(assertion, auto_remediation).remediation;
  if (!fix) return std::nullopt;
  vmi::MissionFixFeaturePayload payload;
  payload.schema = std::string(vmi::kFixFeatureSchema);
  payload.mission_id = std::string(mission_id);
  payload.feature_id = fix->fix_feature_id;
  payload.description = "Auto-remediation for failed assertion " + assertion.assertion_id;
  payload.fixes_assertion_id = assertion.assertion_id;
  payload.milestone = assertion.milestone;
  auto proposal =
      fix_feature_proposal(payload, "Assertion " + assertion.assertion_id + " failed " +
                                        std::to_string(assertion.failed_count) +
                                        " times; propose fix feature " + fix->fix_feature_id);
  // The comparison is on the payload's hash, which holds neither the rationale nor its failure
  // count, so a repeated failure still matches the earlier proposal. The listing is asked for at
  // most 200 rows. When it fails, the check is skipped and the proposal is submitted.
  if (auto listed = list_proposals(home, agent_id, kDuplicateWindow)) {
    for (const auto& row : *listed) {
      if (row.proposed_hash == proposal.envelope.proposed_hash) return std::nullopt;
    }
  }
  auto id = submit_proposal(home, agent_id, proposal.envelope, proposal.proposed_text);
  if (!id) return std::unexpected(id.error());
  return std::optional<base::Uuid>(*id);
}

// Files one patch proposal for each finding and returns the ids of those that were filed. The
// first failed submission ends the loop with its error, and the ids collected until then are not
// returned.
ProcedureLearningResult<std::vector<base::Uuid>> remediation_context(
    const std::filesystem::path& home, vm::GraphMemoryStore& store, std::string_view agent_id,
    const types::Handoff& handoff) {
  const std::string subject = text::is_blank(handoff.what_was_implemented_md)
                                  ? "Feature " + handoff.feature_id
                                  : handoff.what_was_implemented_md;
  std::vector<std::pair<std::string, std::string>> failures;  // failure id, failure text
  for (const auto& value : handoff.discovered_issues) {
    // The hand-off tool keeps its issues in their written form; one that no longer reads as
    // an issue is no finding.
    auto issue = document::read_value<vm::DiscoveredIssue>(value.value, vm::kGraphReading);
    if (!issue || issue->severity != vm::IssueSeverity::Blocking) continue;
    std::string text = issue->description;
    if (issue->suggested_fix) text += " \u2014 suggested fix: " + *issue->suggested_fix;
    failures.emplace_back(fix_feature_id_for_issue(*issue, handoff), std::move(text));
  }
  for (const auto& change : handoff.skill_feedback.suggested_changes) {
    // Part of the change text's digest tells several suggestions of one feature apart and gives
    // the same suggestion the same failure id each time.
    failures.emplace_back(
        "skill-feedback:" + handoff.feature_id + ":" + sha256_hex(change).substr(0, kShortDigest),
        change);
  }
  std::vector<base::Uuid> filed;
  // Leaving here spares the store queries of the procedure lookup when the hand-off has no
  // findings.
  if (failures.empty()) return filed;
  const auto source = source_procedure(store, handoff, subject);
  for (const auto& [failure_id, failure_text] : failures) {
    auto id = submit_procedure_patch_proposal(home, agent_id, source, failure_id, failure_text);
    if (!id) return std::unexpected(id.error());
    // A submission can succeed without an id; such a finding is passed over and is not an error.
    if (*id) filed.push_back(**id);
  }
  return filed;
}

}  // namespace velmiros::runtime::mission
