// The error of procedure learning: minting procedures from experience, their files, the
// improvement-proposal ledger's host operations (submit, validate, adopt) and the feedback of
// reused procedures. The message is the text a route answer or a log line shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::runtime {

struct LedgerError;

// Disabled: improvement proposals are switched off. InvalidInput: an agent id, a proposal's
// text or a request that does not fit. NotEligible: an experience that does not qualify for a
// procedure. NotFound: the proposal is not in the ledger. HashMismatch: the proposed text is
// not the one the envelope's hash names. Conflict: the proposal is not in a state to be adopted
// (not accepted, or the ledger refused the adoption mark). PartiallyApplied: the graph holds
// the adoption but the ledger could not be marked. Ledger: the ledger's database failed.
// Store: the memory graph failed. Io: a folder or file could not be written.
enum class ProcedureLearningErrorKind {
  Disabled,
  InvalidInput,
  NotEligible,
  NotFound,
  HashMismatch,
  Conflict,
  PartiallyApplied,
  Ledger,
  Store,
  Io
};

struct ProcedureLearningError {
  ProcedureLearningErrorKind kind = ProcedureLearningErrorKind::Store;
  std::string message;

  static ProcedureLearningError of(ProcedureLearningErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }
  static ProcedureLearningError disabled(std::string message) {
    return {ProcedureLearningErrorKind::Disabled, std::move(message)};
  }
  static ProcedureLearningError invalid_input(std::string message) {
    return {ProcedureLearningErrorKind::InvalidInput, std::move(message)};
  }
  static ProcedureLearningError not_eligible(std::string message) {
    return {ProcedureLearningErrorKind::NotEligible, std::move(message)};
  }
  static ProcedureLearningError not_found(std::string message) {
    return {ProcedureLearningErrorKind::NotFound, std::move(message)};
  }
  static ProcedureLearningError conflict(std::string message) {
    return {ProcedureLearningErrorKind::Conflict, std::move(message)};
  }
  static ProcedureLearningError store(std::string message) {
    return {ProcedureLearningErrorKind::Store, std::move(message)};
  }
  static ProcedureLearningError io(std::string message) {
    return {ProcedureLearningErrorKind::Io, std::move(message)};
  }
  // The ledger's error with its display text: a hash mismatch, a refused adoption mark
  // (Conflict), or a failure of its database (Ledger).
  static ProcedureLearningError from_ledger(const LedgerError& error);

  const std::string& text() const { return message; }
  bool operator==(const ProcedureLearningError&) const = default;
};

template <class T>
using ProcedureLearningResult = std::expected<T, ProcedureLearningError>;

}  // namespace velmiros::runtime
