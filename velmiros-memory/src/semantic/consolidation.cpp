// The decay pass over `memories`.
#include "velmiros/memory/semantic/consolidation.hpp"

#include <chrono>

#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"

namespace velmiros::memory {

// Lowers the confidence of memories not accessed for seven days, in a single UPDATE, and reports
// the rows changed and the time taken. The clock starts before the checkout, so waiting for a
// connection counts too.
MemoryResult<ConsolidationReport> decay_memory_confidence(ConnectionPool& pool, float decay_rate) {
  const auto started = std::chrono::steady_clock::now();
  VELMIROS_TRY(auto connection, checkout(pool));
  // Every writer uses the one timestamp form, so comparing the texts compares the times.
  auto cutoff = db_timestamp(std::chrono::system_clock::now() - std::chrono::days(7));
  double factor = 1.0 - static_cast<double>(decay_rate);
  // With a rate of 0.1 a confidence of 0.5 becomes about 0.45, while 0.105 would drop to 0.0945
  // and is held at 0.1. Rows already at the floor are skipped and not counted. accessed_at stays
  // unchanged, so the next pass lowers the same rows again.
  VELMIROS_TRY(auto changed,
               execute(connection.db(),
                       "UPDATE memories SET confidence = MAX(0.1, confidence * ?1)\n"
                       "                 WHERE deleted = 0 AND accessed_at < ?2 AND confidence > "
                       "0.1",
                       {factor, cutoff}));
  ConsolidationReport report;
  report.decayed = static_cast<std::uint64_t>(changed);
  report.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  return report;
}

}  // namespace velmiros::memory
