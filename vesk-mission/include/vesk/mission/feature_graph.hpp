// Checks over a mission's features: that their preconditions form an acyclic graph over known
// features, and the plan of one layer of ready features into batches that may run side by side
// (features touching overlapping paths never share a batch).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/mission/feature.hpp"

namespace vesk::mission {

struct FeatureDagError {
  enum class Kind { UnknownPrecondition, Cycle, NoFeatures, DuplicateFeature };
  Kind kind = Kind::NoFeatures;
  // The unknown precondition, the joined ids of the cycle, or the repeated feature id.
  std::string detail;
  // "unknown precondition feature x", "cycle detected involving features: a, b",
  // "no features provided", "duplicate feature id x".
  std::string text() const;
};

// Fails for an empty list, for the first precondition (feature by feature, entry by entry)
// naming no feature of the list, for a feature id given twice, and for features that wait on
// a cycle (their ids sorted and joined with ", ").
std::expected<void, FeatureDagError> validate_feature_dag(const std::vector<Feature>& features);

// Whether some path of one list overlaps some path of the other: equal after trimming white
// space, or one a directory prefix of the other. Paths are compared after folding repeated
// slashes, "." segments and a trailing slash away.
bool paths_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

struct ParallelPlanError {
  enum class Kind { ZeroParallelism, EmptyLayer };
  Kind kind = Kind::EmptyLayer;
  std::string text() const;
};

// Batches of feature ids: each feature takes the smallest slot no earlier overlapping feature
// holds; slots in ascending order, ids of a slot sorted and cut into batches of at most
// `max_parallelism`.
std::expected<std::vector<std::vector<std::string>>, ParallelPlanError> assign_conflict_slots(
    const std::vector<Feature>& features, std::size_t max_parallelism);

}  // namespace vesk::mission
