// What happens to learned procedures after they were used: a turn's outcome moves each reused
// procedure's fitness and observation count, a failed turn proposes a patch per procedure, and
// failures that recur become guard patches.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/procedure_learning/proposal_host.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {

struct ProcedureReuseOutcome {
  std::string procedure_id;
  std::optional<std::string> failure_id;
  vesk::memory::TrajectoryOutcome outcome = vesk::memory::TrajectoryOutcome::Success;
};

// +0.04, +0.01, -0.08, -0.12 by outcome, the sum clamped to 0..1.
float reuse_fitness_step(vesk::memory::TrajectoryOutcome outcome);

ProcedureLearningResult<void> apply_procedure_reuse_outcome(vesk::memory::GraphMemoryStore& store,
                                                            std::string_view agent_id,
                                                            const ProcedureReuseOutcome& report);
// Counts and logs its own failures; returns nothing to the turn.
void record_procedure_reuse_outcome(const std::filesystem::path& home, std::string_view agent_id,
                                    const std::vector<std::string>& procedure_ids,
                                    vesk::memory::TrajectoryOutcome outcome,
                                    const std::optional<std::string>& failure_id);

struct PatchProposal {
  vesk::memory::ProcedurePatch patch;
  ProposalEnvelope envelope;
  std::string proposed_text;
};
// The "recovery-check" patch of a failed reuse and the proposal that carries it.
PatchProposal build_failed_reuse_patch(const vesk::memory::ProcedureArtifact& source,
                                       std::string_view failure_id, std::string_view failure_text);
// The new proposal's id, none for a duplicate among the agent's 200 newest, or an error text.
ProcedureLearningResult<std::optional<base::Uuid>> submit_procedure_patch_proposal(
    const std::filesystem::path& home, std::string_view agent_id,
    const vesk::memory::ProcedureArtifact& source, std::string_view failure_id,
    std::string_view failure_text);

ProcedureLearningResult<std::vector<base::Uuid>> submit_patches_for_reused_procedures(
    const std::filesystem::path& home, std::string_view agent_id,
    const std::vector<std::string>& procedure_ids, std::string_view failure_id,
    std::string_view failure_text);
void submit_patch_after_failed_reuse(const std::filesystem::path& home, std::string_view agent_id,
                                     const std::vector<std::string>& procedure_ids,
                                     std::string_view failure_id, std::string_view failure_text);

struct FailureRecurrence {
  std::string failure_key;
  std::string failure_text;
  std::uint32_t occurrences = 0;
};
inline constexpr std::uint32_t kRecurrencePatchMinOccurrences = 3;

std::vector<std::string> recurrence_recovery_texts(std::string_view failure_text);
std::vector<vesk::memory::ProcedureStep> recurrence_guard_steps(std::string_view failure_text);
// One guard patch per recurrence reaching the minimum, in input order.
std::vector<vesk::memory::ProcedurePatch> recurrence_patches(
    const std::vector<FailureRecurrence>& recurrences, std::string_view procedure_id,
    std::uint32_t min_occurrences);

}  // namespace velmiros::runtime
