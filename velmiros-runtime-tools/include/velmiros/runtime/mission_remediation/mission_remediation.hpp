// What failed mission work turns into: the fix feature one more failure of an assertion calls
// for, the improvement proposal that asks for it, the procedure-patch proposals of a worker's
// hand-off (its blocking issues and suggested skill changes); the adoption of an accepted
// fix-feature proposal into its mission is procedure learning's (fix_feature_adoption).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/procedure_learning/fix_feature_adoption.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_error.hpp"
#include "velmiros/types/orchestration/mission_handoff.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/procedure_records.hpp"
#include "vesk/mission/assertion.hpp"
#include "vesk/mission/feature.hpp"
#include "vesk/mission/fix_feature_payload.hpp"

namespace velmiros::runtime::mission {

struct FixRemediation {
  std::string fix_feature_id;  // "fix-" + assertion id
  std::string assertion_id;
};
struct AssertionFailureOutcome {
  vesk::mission::AssertionState state = vesk::mission::AssertionState::Failed;
  std::optional<FixRemediation> remediation;
};
// One more failure of `assertion` (its `failed_count` already counting the failure at hand):
// failed, with a fix once the count, plus one, reaches 2 with auto remediation on.
AssertionFailureOutcome assertion_failure_outcome(const vesk::mission::Assertion& assertion,
                                                  bool auto_remediation);

// "fix-<feature>-<first 20 ASCII letters and digits of the description>" ("blocking" when none).
std::string fix_feature_id_for_issue(const vesk::memory::DiscoveredIssue& issue,
                                     const types::Handoff& handoff);

// The compact payload text, fields in order, absent ones left out.
std::string fix_feature_payload_compact(const vesk::mission::MissionFixFeaturePayload& payload);
struct FixProposal {
  vesk::memory::ProposalEnvelope envelope;
  std::string proposed_text;
};
FixProposal fix_feature_proposal(const vesk::mission::MissionFixFeaturePayload& payload,
                                 std::string rationale);

// Files the "mission_fix_feature" proposal for a failed assertion: its id, none when no fix is
// called for or the same fix is already among the agent's 200 newest proposals, or the
// ledger's refusal.
ProcedureLearningResult<std::optional<base::Uuid>> propose_assertion_fix(
    const std::filesystem::path& home, std::string_view agent_id, std::string_view mission_id,
    const vesk::mission::Assertion& assertion, bool auto_remediation);

// One procedure-patch proposal per blocking issue and per suggested skill change of the
// hand-off, against the procedure the feature followed (else the newest, else a stand-in); the
// ids filed, in order. The agent's graph is the one the hand-off is recorded in.
ProcedureLearningResult<std::vector<base::Uuid>> remediation_context(
    const std::filesystem::path& home, vesk::memory::GraphMemoryStore& store,
    std::string_view agent_id, const types::Handoff& handoff);

}  // namespace velmiros::runtime::mission
