// The inbox drain's counters and their snapshot for the status report.
#include "velmiros/runtime/graph_memory/inbox_metrics.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

InboxImportCounters& inbox_import_counters() {
  static InboxImportCounters counters;
  return counters;
}

nlohmann::json inbox_import_metrics_json() {
  const auto& c = inbox_import_counters();
  return {{"inbox_imported_total", c.imported_total.load()},
          {"inbox_quarantined_total", c.quarantined_total.load()},
          {"inbox_invalid_scope_skipped_total", c.invalid_scope_skipped_total.load()}};
}

}  // namespace velmiros::runtime
