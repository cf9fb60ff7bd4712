// The runtime's front door to an agent's proposal ledger: the on/off switch, the ledger's
// place in the agent's folder, listing, submitting, validating and adopting proposals, and the
// process-wide counters of their outcomes. Every operation opens the ledger for itself and
// closes it before it returns; errors are texts, as the API hands them on.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/procedure_learning/proposal_ledger.hpp"

namespace velmiros::runtime {

inline constexpr std::string_view kProposalsDisabledText =
    "improvement proposals are disabled (VESK_IMPROVEMENT_PROPOSALS_ENABLED=0|false|no|off)";
inline constexpr std::string_view kProposalNotFoundText = "proposal not found in ledger";
inline constexpr std::string_view kAgentIdNotUuidText = "agent_id must be a UUID";

// Process-wide outcome counters, reported by the status routes under their names.
struct ProposalCounters {
  std::atomic<std::uint64_t> submit_ok{0}, submit_hash_mismatch{0}, submit_ledger_error{0},
      submit_when_disabled{0};
  std::atomic<std::uint64_t> validate_accepted{0}, validate_rejected{0}, validate_ledger_error{0},
      validate_when_disabled{0};
  std::atomic<std::uint64_t> adopt_to_graph_ok{0}, adopt_idempotent{0}, adopt_ledger_repair{0},
      adopt_to_graph_error{0}, adopt_not_adoptable{0}, adopt_graph_write_error{0},
      adopt_when_disabled{0};
  std::atomic<std::uint64_t> auto_submit_ok{0}, auto_submit_dedup{0}, auto_submit_disabled{0},
      auto_submit_error{0}, auto_validate_accepted{0}, auto_validate_rejected{0},
      auto_validate_error{0};
};
ProposalCounters& proposal_counters();
inline void bump(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// `<home>/agents/<agent id>/.graph-memory/improvement_proposals.db`.
std::filesystem::path proposal_ledger_path(const std::filesystem::path& home,
                                           std::string_view agent_id);
// The agent's folder for a path: only a UUID text names one, so that no id reaches outside
// `<home>/agents`.
ProcedureLearningResult<std::filesystem::path> checked_agent_folder(
    const std::filesystem::path& home, std::string_view agent_id);

// Creates the ledger's folder and opens it.
ProcedureLearningResult<ProposalLedger> open_proposal_ledger(const std::filesystem::path& home,
                                                             std::string_view agent_id);

ProcedureLearningResult<std::vector<ProposalSummary>> list_proposals(
    const std::filesystem::path& home, std::string_view agent_id, std::uint64_t limit);
ProcedureLearningResult<base::Uuid> submit_proposal(const std::filesystem::path& home,
                                                    std::string_view agent_id,
                                                    const ProposalEnvelope& envelope,
                                                    std::string_view proposed_text);
// No mode: the default mode of the environment.
ProcedureLearningResult<ValidationOutcome> validate_proposal(
    const std::filesystem::path& home, std::string_view agent_id, const base::Uuid& id,
    std::optional<ProposalValidateMode> mode, const EnvLookup& env = process_env());

struct AdoptionOutcome {
  std::string kind;  // as stored in the envelope, untrimmed
  base::Uuid graph_node_id;
  bool idempotent = false;  // the node was written by an earlier adoption
};
// Writes an accepted proposal into the agent's memory graph by its kind and marks it adopted;
// a proposal never validated, or refused at its last validation, changes nothing.
ProcedureLearningResult<AdoptionOutcome> adopt_proposal(const std::filesystem::path& home,
                                                        std::string_view agent_id,
                                                        const base::Uuid& id);

// "pattern_promote", "pattern-promote", "pattern promote", trimmed, ASCII case ignored.
bool is_pattern_promote_kind(std::string_view kind);

}  // namespace velmiros::runtime
