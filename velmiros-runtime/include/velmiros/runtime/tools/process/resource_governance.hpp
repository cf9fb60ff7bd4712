// The process-wide counters of resource governance: children stopped by their wall-clock limit,
// outputs cut at their byte cap and kills after a time-out, joined in the status report with the
// MCP call counters and the refusals of the bounded file reader.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime::tools {

struct SubprocessCounters {
  std::atomic<std::uint64_t> timeouts_total{0};
  std::atomic<std::uint64_t> output_truncations_total{0};
  std::atomic<std::uint64_t> kills_after_timeout_total{0};
};
// Raised by the governed subprocess runner.
SubprocessCounters& subprocess_counters();

// {"subprocess_kills_after_timeout_total", "subprocess_output_truncations_total",
// "subprocess_timeouts_total"}.
nlohmann::json subprocess_metrics_json();

// The subprocess counters, the MCP call counters and "json_read_refusals_total" in one object.
nlohmann::json resource_governance_metrics_json();

}  // namespace velmiros::runtime::tools
