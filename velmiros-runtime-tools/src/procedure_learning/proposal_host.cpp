// Gate, ledger place and the list, submit and validate services of the proposal host.
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"

#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/procedure_learning/proposal_validation.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

// Gates and serves the list, submit and validate requests of one agent, and holds the counters and
// ledger paths that adoption uses too. Each service asks the switch first, then opens the ledger
// through open_proposal_ledger, which checks the agent id before building a path, and hands the
// work to the ledger functions. Ledger errors are turned into the host's own error type on the way
// out. Submit and validate count their outcomes, while listing counts nothing. The counters are a
// function-local static, so the whole process shares one set, created at the first call.
ProposalCounters& proposal_counters() {
  static ProposalCounters counters;
  return counters;
}

// Joins the path without checking agent_id; open_proposal_ledger runs checked_agent_folder before
// it calls this.
std::filesystem::path proposal_ledger_path(const std::filesystem::path& home,
                                           std::string_view agent_id) {
  return home / "agents" / std::string(agent_id) / ".graph-memory" / "improvement_proposals.db";
}

// The agent id becomes a folder name, so text that does not parse as a UUID is refused before it
// reaches a path. Nothing is created here.
ProcedureLearningResult<std::filesystem::path> checked_agent_folder(
    const std::filesystem::path& home, std::string_view agent_id) {
  if (!base::parse_uuid(agent_id))
    return std::unexpected(ProcedureLearningError::invalid_input(std::string(kAgentIdNotUuidText)));
  return home / "agents" / std::string(agent_id);
}

ProcedureLearningResult<ProposalLedger> open_proposal_ledger(const std::filesystem::path& home,
                                                             std::string_view agent_id) {
  if (auto folder = checked_agent_folder(home, agent_id); !folder) {
    return std::unexpected(folder.error());
  }
  const auto path = proposal_ledger_path(home, agent_id);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A folder that already exists leaves ec clear, so only a real failure to create one stops the
  // open.
  if (ec) return std::unexpected(ProcedureLearningError::io("create parent dir: " + ec.message()));
  auto ledger = open_proposal_ledger_db(path);
  if (!ledger) return std::unexpected(ProcedureLearningError::from_ledger(ledger.error()));
  return std::move(*ledger);
}

ProcedureLearningResult<std::vector<ProposalSummary>> list_proposals(
    const std::filesystem::path& home, std::string_view agent_id, std::uint64_t limit) {
  if (!improvement_proposals_enabled())
    return std::unexpected(ProcedureLearningError::disabled(std::string(kProposalsDisabledText)));
  auto ledger = open_proposal_ledger(home, agent_id);
  if (!ledger) return std::unexpected(ledger.error());
  // The limit is passed on as given; list_improvement_proposals brings it into range.
  auto rows = list_improvement_proposals(*ledger, agent_id, limit);
  if (!rows) return std::unexpected(ProcedureLearningError::from_ledger(rows.error()));
  return std::move(*rows);
}

ProcedureLearningResult<base::Uuid> submit_proposal(const std::filesystem::path& home,
                                                    std::string_view agent_id,
                                                    const ProposalEnvelope& envelope,
                                                    std::string_view proposed_text) {
  auto& counters = proposal_counters();
  if (!improvement_proposals_enabled()) {
    bump(counters.submit_when_disabled);
    return std::unexpected(ProcedureLearningError::disabled(std::string(kProposalsDisabledText)));
  }
  auto ledger = open_proposal_ledger(home, agent_id);
  if (!ledger) {
    bump(counters.submit_ledger_error);
    return std::unexpected(ledger.error());
  }
  // The insert compares the text with the envelope's proposed_hash before it writes, so a mismatch
  // stores no row.
  auto id = insert_improvement_proposal(*ledger, agent_id, envelope, proposed_text);
  if (!id) {
    // A wrong hash is the submitter's error and has its own counter. Other failures, among them an
    // agent id that is no UUID, count as ledger errors.
    bump(id.error().kind == LedgerError::Kind::HashMismatch ? counters.submit_hash_mismatch
                                                            : counters.submit_ledger_error);
    return std::unexpected(ProcedureLearningError::from_ledger(id.error()));
  }
  bump(counters.submit_ok);
  return *id;
}

ProcedureLearningResult<ValidationOutcome> validate_proposal(
    const std::filesystem::path& home, std::string_view agent_id, const base::Uuid& id,
    std::optional<ProposalValidateMode> mode, const EnvLookup& env) {
  auto& counters = proposal_counters();
  // The gate, the default mode and the validator all read the same env, so a caller that passes
  // its own lookup controls all three.
  if (!improvement_proposals_enabled(env)) {
    bump(counters.validate_when_disabled);
    return std::unexpected(ProcedureLearningError::disabled(std::string(kProposalsDisabledText)));
  }
  // A mode given by the caller wins; the environment's default applies only when mode is empty.
  const auto applied = mode.value_or(default_validate_mode(env));
  auto ledger = open_proposal_ledger(home, agent_id);
  if (!ledger) {
    bump(counters.validate_ledger_error);
    return std::unexpected(ledger.error());
  }
  auto outcome = validate_improvement_proposal(*ledger, id, applied, env);
  if (!outcome) {
    bump(counters.validate_ledger_error);
    return std::unexpected(ProcedureLearningError::from_ledger(outcome.error()));
  }
  // A rejected proposal is still a successful call: the refusal is returned inside the outcome,
  // and the error path is kept for a ledger that could not be read or written.
  bump(outcome->accepted ? counters.validate_accepted : counters.validate_rejected);
  return std::move(*outcome);
}

// Normalises the word itself, so callers may pass the kind raw. Three spellings match, with
// underscore, hyphen or a single space; "PATTERN-PROMOTE" matches, while "patternpromote" does
// not.
bool is_pattern_promote_kind(std::string_view kind) {
  const auto word = text::to_ascii_lower(text::trim_white_space(kind));
  return word == "pattern_promote" || word == "pattern-promote" || word == "pattern promote";
}

}  // namespace velmiros::runtime
