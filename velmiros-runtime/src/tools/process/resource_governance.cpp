/*
 * Gathers process-wide tool counters into one flat JSON object: the subprocess counters kept here
 * come first, then the MCP counters, then the count of refused JSON reads.
 */
#include "velmiros/runtime/tools/process/resource_governance.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/mcp/mcp_connection.hpp"

namespace velmiros::runtime::tools {

SubprocessCounters& subprocess_counters() {
  // Built on first use, and shared by every caller because the function returns a reference.
  static SubprocessCounters counters;
  return counters;
}

nlohmann::json subprocess_metrics_json() {
  const auto& c = subprocess_counters();
  return {{"subprocess_timeouts_total", c.timeouts_total.load()},
          {"subprocess_output_truncations_total", c.output_truncations_total.load()},
          {"subprocess_kills_after_timeout_total", c.kills_after_timeout_total.load()}};
}

nlohmann::json resource_governance_metrics_json() {
  nlohmann::json out = subprocess_metrics_json();
  const nlohmann::json mcp = mcp_counters_json();
  // The merge is flat, so an MCP key equal to an earlier one would replace its value.
  for (const auto& [key, value] : mcp.items()) out[key] = value;
  out["json_read_refusals_total"] = json_read_refusals_total().load();
  return out;
}

}  // namespace velmiros::runtime::tools
