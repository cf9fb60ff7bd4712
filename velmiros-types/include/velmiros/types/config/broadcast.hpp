// `[broadcast]`: how a broadcast reaches the targets of a route, and the named routes.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

enum class BroadcastStrategy { Parallel, Sequential };

template <>
struct EnumTraits<BroadcastStrategy> {
  static constexpr std::string_view name = "BroadcastStrategy";
  static constexpr std::array<EnumEntry<BroadcastStrategy>, 2> entries{{
      {BroadcastStrategy::Parallel, "parallel", "Parallel"},
      {BroadcastStrategy::Sequential, "sequential", "Sequential"},
  }};
};

struct BroadcastConfig {
  BroadcastStrategy strategy = BroadcastStrategy::Parallel;
  // Route name to its targets, in the order written.
  std::map<std::string, std::vector<std::string>> routes;

  bool operator==(const BroadcastConfig&) const = default;
};
VELMIROS_RECORD(BroadcastConfig, strategy, routes)
VELMIROS_RECORD_CODEC(BroadcastConfig)

std::expected<BroadcastConfig, ReadError> read_broadcast_config(const Value& value);

}  // namespace velmiros::types
