// The error of the runtime's turn and of the graph writes around it: the delegation guard, a
// failed store, a refused patch, a node of the wrong kind, a file that could not be written.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vesk/memory/store_error.hpp"

namespace vesk::runtime {

// Store: the agent's graph store failed (its text; what failed in `store_kind`). Refused: a patch
// adapter or the host refused a patch. InvalidNode: a node is not of the kind the step needs. Io: a
// file of the runtime could not be written. GraphInvalid: the agent's graph failed its validation
// (the report's text). These kinds and Other show their detail alone.
struct VeskRuntimeError {
  enum class Kind : std::uint8_t {
    DelegationDepthExceeded,
    Other,
    AsyncJoin,
    AsyncStore,
    Store,
    Refused,
    InvalidNode,
    Io,
    GraphInvalid,
  };
  Kind kind = Kind::Other;
  std::string detail;
  std::uint32_t depth = 0;
  std::uint32_t max = 0;
  memory::StoreErrorKind store_kind = memory::StoreErrorKind::Sqlite;
  static VeskRuntimeError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static VeskRuntimeError store(memory::StoreError error) {
    return {.kind = Kind::Store, .detail = std::move(error.message), .store_kind = error.kind};
  }
  static VeskRuntimeError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  static VeskRuntimeError invalid_node(std::string text) {
    return {Kind::InvalidNode, std::move(text)};
  }
  static VeskRuntimeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static VeskRuntimeError graph_invalid(std::string text) {
    return {Kind::GraphInvalid, std::move(text)};
  }
  std::string text() const;
};

}  // namespace vesk::runtime
