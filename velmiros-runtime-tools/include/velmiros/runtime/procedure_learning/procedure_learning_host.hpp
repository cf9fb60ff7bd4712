// Procedure learning beside the turns: a recurring tool pattern minted into a procedure,
// proposed as "procedure_mint" unless an equal proposal or procedure exists, and staged as a
// draft skill folder; an adopted procedure's promoted skill folder; the pattern-promotion
// proposal; the counters and the log target shared with reuse feedback.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"

namespace velmiros::runtime {

// A pattern of tool use offered for learning.
struct PatternPromotionCandidate {
  std::string label;  // the pattern's name
  std::vector<std::string> tool_sequence;
  std::uint32_t observation_count = 0;
  float fitness = 0.0f;
  std::optional<vesk::memory::ContextFreshness> freshness;
};

struct ProcedureLearningCounters {
  std::atomic<std::uint64_t> procedure_auto_submit_ok{0}, procedure_auto_submit_dedup{0},
      procedure_auto_submit_disabled{0}, procedure_auto_submit_error{0};
  std::atomic<std::uint64_t> procedure_patch_submit_ok{0}, procedure_patch_submit_dedup{0},
      procedure_patch_submit_error{0};
  std::atomic<std::uint64_t> procedure_draft_stage_ok{0}, procedure_draft_stage_error{0};
  std::atomic<std::uint64_t> procedure_reuse_outcome_ok{0}, procedure_reuse_outcome_error{0};
};
ProcedureLearningCounters& procedure_learning_counters();
const base::Logger& procedure_learning_log();

// VESK_AUTO_SUBMIT_PROCEDURE_PROPOSALS: on unless "0", "no", "off" or "false".
bool procedure_auto_submit_enabled(const EnvLookup& env = process_env());
// VESK_AUTO_VALIDATE_PATTERN_PROPOSALS: off unless "1", "on", "yes" or "true".
bool auto_validate_pattern_proposals_enabled(const EnvLookup& env = process_env());

// Each character kept when an ASCII letter, digit or "-", else "_"; "procedure" when empty.
std::string procedure_dir_name(std::string_view procedure_id);
std::filesystem::path procedure_staging_dir(const std::filesystem::path& home,
                                            std::string_view agent_id,
                                            std::string_view procedure_id);
std::filesystem::path procedure_promoted_dir(const std::filesystem::path& home,
                                             std::string_view agent_id,
                                             std::string_view procedure_id);

// "SKILL.md", "skill.toml", "HAND.toml", "procedure.json" in the staging folder.
ProcedureLearningResult<std::filesystem::path> write_procedure_staging_files(
    const std::filesystem::path& home, std::string_view agent_id,
    const vesk::memory::ProcedureArtifact& artifact);
// The same plus "procedure.vesk" and "execution_plan.json", in the promoted folder.
ProcedureLearningResult<std::filesystem::path> write_promoted_procedure_files(
    const std::filesystem::path& home, std::string_view agent_id,
    const vesk::memory::ProcedureArtifact& artifact);

struct MintProposal {
  ProposalEnvelope envelope;
  std::string proposed_text;
};

// Mints the candidate's procedure from the agent's history and submits it; none when switched
// off, without tools, or a duplicate.
ProcedureLearningResult<std::optional<base::Uuid>> stage_procedure_draft(
    const std::filesystem::path& home, std::string_view agent_id,
    const PatternPromotionCandidate& candidate);

// The pattern's VESK program and its envelope.
MintProposal render_pattern_promote_program(const PatternPromotionCandidate& candidate);
// Submits the pattern as "pattern_promote" unless switched off, without tools or already
// listed; validates it structurally at once when auto-validation is on.
ProcedureLearningResult<std::optional<base::Uuid>> submit_pattern_promote(
    const std::filesystem::path& home, std::string_view agent_id,
    const PatternPromotionCandidate& candidate);

// A just-promoted pattern of a turn: the pattern proposal, then the procedure draft, on a
// detached thread; the turn does not wait.
void auto_submit_learning_proposals(std::filesystem::path home, std::string agent_id,
                                    PatternPromotionCandidate candidate);

}  // namespace velmiros::runtime
