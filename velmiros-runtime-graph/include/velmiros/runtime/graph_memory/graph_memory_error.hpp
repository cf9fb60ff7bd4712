// The error of the agent's graph memory outside the store's own statements: opening the
// agent's graph, its persona snapshot, its export and the facts written for it. The message is
// the text a log line or a route answer shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::runtime {

// NotFound: the agent has no graph database. Io: its folder could not be made. Store: the
// graph store failed (its own text). Busy: the store stayed taken by other writes.
// InvalidInput: a record given for another agent than the one it is written for.
enum class GraphMemoryErrorKind { NotFound, Io, Store, Busy, InvalidInput };

struct GraphMemoryError {
  GraphMemoryErrorKind kind = GraphMemoryErrorKind::Store;
  std::string message;

  static GraphMemoryError not_found(std::string message) {
    return {GraphMemoryErrorKind::NotFound, std::move(message)};
  }
  static GraphMemoryError io(std::string message) {
    return {GraphMemoryErrorKind::Io, std::move(message)};
  }
  static GraphMemoryError store(std::string message) {
    return {GraphMemoryErrorKind::Store, std::move(message)};
  }
  static GraphMemoryError busy(std::string message) {
    return {GraphMemoryErrorKind::Busy, std::move(message)};
  }
  static GraphMemoryError invalid_input(std::string message) {
    return {GraphMemoryErrorKind::InvalidInput, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const GraphMemoryError&) const = default;
};

template <class T>
using GraphMemoryResult = std::expected<T, GraphMemoryError>;

}  // namespace velmiros::runtime
