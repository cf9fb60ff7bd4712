// One agent's improvement-proposal ledger: the SQLite table `improvement_proposals`, every
// statement run on it (insert under the hash check, list, read by id, record a validation,
// mark an adoption) and the ledger's error with its display texts.
//
//   auto ledger = open_proposal_ledger_db(path);
//   auto id = insert_improvement_proposal(*ledger, agent, envelope, text);
//   auto outcome = validate_improvement_proposal(*ledger, *id, ProposalValidateMode::Strict);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_error.hpp"
#include "vesk/memory/procedure_records.hpp"

namespace velmiros::runtime {

using vesk::memory::ProposalEnvelope;

struct LedgerError {
  enum class Kind : std::uint8_t { HashMismatch, Database, Json, AdoptionPreconditions };
  Kind kind = Kind::Database;
  std::string detail;  // the database layer's or the JSON reader's text

  std::string text() const;
  static LedgerError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
};
template <class T>
using LedgerResult = std::expected<T, LedgerError>;

inline constexpr std::string_view kHashMismatchText =
    "hash mismatch: proposed_vesk text does not match ProposalEnvelope.proposed_hash";
inline constexpr std::string_view kAdoptionPreconditionsText =
    "adoption preconditions not met: row missing, not structurally accepted, or already adopted";

struct ProposalSummary {
  base::Uuid id;
  std::string kind;
  std::string original_hash;
  std::string proposed_hash;
  bool accepted = false;
  std::optional<std::string> validation_error;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> adopted_at;
  std::optional<std::string> adopted_graph_node_id;
};

struct ProposalRecord {
  base::Uuid id;
  std::string agent_id;
  std::string kind;
  std::string original_hash;
  std::string proposed_hash;
  bool accepted = false;
  std::optional<std::string> validation_error;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> adopted_at;
  std::optional<std::string> adopted_graph_node_id;
  ProposalEnvelope envelope;
  std::string proposed_vesk_text;
};

enum class ProposalValidateMode : std::uint8_t { Structural, Strict, External };

struct ValidationOutcome {
  base::Uuid id;
  bool accepted = false;
  std::optional<std::string> validation_error;  // exactly when not accepted
};

class ProposalLedger {
 public:
  explicit ProposalLedger(base::Database db) : db_(std::move(db)) {}
  base::Database& db() { return db_; }

 private:
  base::Database db_;
};

// Opens (creating) the file, ensures the table and its index, and adds the adoption columns to
// a ledger made before them.
LedgerResult<ProposalLedger> open_proposal_ledger_db(const std::filesystem::path& path);

// SHA-256 of the text's exact bytes against the envelope's hash trimmed and lower-cased.
bool proposed_hash_matches(const ProposalEnvelope& envelope, std::string_view proposed_text);

LedgerResult<base::Uuid> insert_improvement_proposal(ProposalLedger& ledger,
                                                     std::string_view agent_id,
                                                     const ProposalEnvelope& envelope,
                                                     std::string_view proposed_text);
// Newest first; the limit is clamped to 1..200.
LedgerResult<std::vector<ProposalSummary>> list_improvement_proposals(ProposalLedger& ledger,
                                                                      std::string_view agent_id,
                                                                      std::uint64_t limit);
LedgerResult<std::optional<ProposalRecord>> get_improvement_proposal(ProposalLedger& ledger,
                                                                     const base::Uuid& id);
// Runs the mode's validators on the stored text and stores the verdict; a refused text is an
// outcome, not an error.
LedgerResult<ValidationOutcome> validate_improvement_proposal(ProposalLedger& ledger,
                                                              const base::Uuid& id,
                                                              ProposalValidateMode mode,
                                                              const EnvLookup& env = process_env());
// Only an accepted row not yet adopted is marked.
LedgerResult<void> mark_proposal_adopted(ProposalLedger& ledger, std::string_view id,
                                         const base::Uuid& node_id);

}  // namespace velmiros::runtime
