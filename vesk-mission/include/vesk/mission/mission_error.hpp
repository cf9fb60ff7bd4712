// The error of the mission operations: a mission that is not in the graph, a record that cannot
// be written or a payload that breaks a rule, and a failure of the graph store underneath.
#pragma once

#include <string>
#include <utility>

#include "vesk/memory/store_error.hpp"

namespace vesk::mission {

enum class MissionErrorKind { NotFound, InvalidInput, Store };

struct MissionError {
  MissionErrorKind kind = MissionErrorKind::Store;
  std::string message;
  // What failed in the graph store, for a Store error.
  memory::StoreErrorKind store_kind = memory::StoreErrorKind::Sqlite;

  static MissionError not_found(std::string message) {
    return {MissionErrorKind::NotFound, std::move(message)};
  }
  static MissionError invalid_input(std::string message) {
    return {MissionErrorKind::InvalidInput, std::move(message)};
  }
  static MissionError store(std::string message) {
    return {MissionErrorKind::Store, std::move(message)};
  }
  static MissionError store(memory::StoreError error) {
    return {MissionErrorKind::Store, std::move(error.message), error.kind};
  }

  const std::string& text() const { return message; }
  bool operator==(const MissionError&) const = default;
};

}  // namespace vesk::mission
