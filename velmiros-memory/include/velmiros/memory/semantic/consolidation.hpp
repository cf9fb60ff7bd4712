// Memory consolidation: semantic memories nobody recalled for a week lose confidence, by a fixed
// factor per pass and never below 0.1. Nothing is merged or deleted.
#pragma once

#include <cstdint>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

struct ConsolidationReport {
  std::uint64_t merged = 0;  // always 0
  std::uint64_t decayed = 0;
  std::uint64_t duration_ms = 0;
};

// One pass: confidence × (1 − decay_rate), at least 0.1, for every undeleted memory above 0.1
// whose last access lies more than seven days back.
MemoryResult<ConsolidationReport> decay_memory_confidence(ConnectionPool& pool, float decay_rate);

}  // namespace velmiros::memory
