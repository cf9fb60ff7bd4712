// The records that change or compile a learned procedure: a patch of additions, the execution
// plan compiled from a procedure, and a lifecycle action naming one. Each has a JSON reader
// (object or array form, all or nothing) and the writers the system uses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/procedure_artifact.hpp"

namespace vesk::memory {

struct ProcedurePatch {
  std::uint32_t schema_version = 1;
  std::string patch_id;
  std::string procedure_id;
  std::string rationale;
  std::vector<ProcedureStep> add_steps;
  std::vector<std::string> add_known_failures;
  std::vector<std::string> add_recovery;
  std::vector<std::string> source_failure_ids;
  bool operator==(const ProcedurePatch&) const = default;
};
VELMIROS_RECORD(ProcedurePatch, schema_version, patch_id, procedure_id, rationale, add_steps,
                add_known_failures, add_recovery, source_failure_ids)
inline RecordRules velmiros_record_rules(const ProcedurePatch*) {
  return {.required = {"schema_version", "patch_id", "procedure_id", "rationale"}};
}

struct ProcedureExecutionStep {
  std::string step_id;
  std::string title;
  std::string executor;
  std::string operation;
  Value args_schema;
  std::vector<std::string> depends_on;
  std::string on_error;
  bool operator==(const ProcedureExecutionStep&) const = default;
};
VELMIROS_RECORD(ProcedureExecutionStep, step_id, title, executor, operation, args_schema,
                depends_on, on_error)
inline RecordRules velmiros_record_rules(const ProcedureExecutionStep*) {
  return {.required = {"step_id", "title", "executor", "operation"}};
}

struct ProcedureExecutionPlan {
  std::string procedure_id;
  std::uint32_t schema_version = 1;
  std::vector<ProcedureExecutionStep> steps;
  ProcedureVerification verification;
  bool operator==(const ProcedureExecutionPlan&) const = default;
};
VELMIROS_RECORD(ProcedureExecutionPlan, procedure_id, schema_version, steps, verification)
inline RecordRules velmiros_record_rules(const ProcedureExecutionPlan*) {
  return {.required = {"procedure_id", "schema_version"}};
}

// Names the procedure whose lifecycle a promote or deprecate proposal changes; the proposal's
// kind says which.
struct ProcedureLifecycleAction {
  std::string procedure_id;
  std::optional<std::string> reason;
  bool operator==(const ProcedureLifecycleAction&) const = default;
};
VELMIROS_RECORD(ProcedureLifecycleAction, procedure_id, reason)
inline RecordRules velmiros_record_rules(const ProcedureLifecycleAction*) {
  return {.required = {"procedure_id"}};
}

// Readers of the whole text: one JSON value, only white space around it.
std::expected<ProcedurePatch, ReadError> deserialize_procedure_patch(std::string_view text);
std::expected<ProcedureExecutionPlan, ReadError> deserialize_execution_plan(std::string_view text);
std::expected<ProcedureLifecycleAction, ReadError> deserialize_lifecycle_action(
    std::string_view text);

// Indented JSON (two spaces a level), every field in declaration order.
std::string serialize_procedure_artifact_pretty(const ProcedureArtifact& artifact);
std::string serialize_procedure_patch_pretty(const ProcedurePatch& patch);
std::string serialize_execution_plan_pretty(const ProcedureExecutionPlan& plan);
// The plan as a document value, members in declaration order.
Value execution_plan_value(const ProcedureExecutionPlan& plan);

// The indented text of a written value: each member and element on its own line, a colon and
// a space after each key, empty arrays and objects as [] and {}; scalars as compact_text writes
// them.
std::string pretty_text(const Value& value);

// The artifact with the patch's lists appended as they are, lifecycle candidate.
ProcedureArtifact apply_procedure_patch(const ProcedureArtifact& artifact,
                                        const ProcedurePatch& patch);

// One execution step per procedure step, chained in order, each to abort and patch on error.
ProcedureExecutionPlan compile_execution_plan(const ProcedureArtifact& artifact);

}  // namespace vesk::memory

namespace vesk::memory {

// What the impact assessment decided about carrying a proposed change out.
enum class ImpactDecision : std::uint8_t { AllowExecute, RequireImpactFirst, BlockUntilFresh };
template <>
struct EnumNames<ImpactDecision> {
  static constexpr std::string_view name = "ImpactDecision";
  static constexpr std::array<EnumEntry<ImpactDecision>, 3> entries{
      {{ImpactDecision::AllowExecute, "allow_execute"},
       {ImpactDecision::RequireImpactFirst, "require_impact_first"},
       {ImpactDecision::BlockUntilFresh, "block_until_fresh"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<ImpactDecision> = true;

// The envelope of an improvement proposal: the hashes that bind the proposed text, its kind and
// why it is proposed. Every member is required when read.
struct ProposalEnvelope {
  std::uint32_t schema_version = 1;
  std::string original_hash;
  std::string proposed_hash;
  std::string kind;
  std::string rationale;
  ContextFreshness freshness_at_proposal = ContextFreshness::Unknown;
  ImpactDecision impact_decision = ImpactDecision::AllowExecute;
  bool operator==(const ProposalEnvelope&) const = default;
};
VELMIROS_RECORD(ProposalEnvelope, schema_version, original_hash, proposed_hash, kind, rationale,
                freshness_at_proposal, impact_decision)
inline RecordRules velmiros_record_rules(const ProposalEnvelope*) {
  return {.required = {"schema_version", "original_hash", "proposed_hash", "kind", "rationale",
                       "freshness_at_proposal", "impact_decision"}};
}

std::expected<ProposalEnvelope, ReadError> deserialize_proposal_envelope(std::string_view text);
std::expected<ProposalEnvelope, ReadError> read_proposal_envelope(const Value& value);
// Compact JSON, the seven keys in declaration order.
std::string serialize_proposal_envelope(const ProposalEnvelope& envelope);

}  // namespace vesk::memory
