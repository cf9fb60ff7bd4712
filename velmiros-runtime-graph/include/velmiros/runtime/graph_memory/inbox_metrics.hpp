// The counters of the graph-memory inbox drain, as the status report shows them: items imported
// from agents' inbox files, files set aside, and entries skipped for a scope the agent may not
// be given. They only grow.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

struct InboxImportCounters {
  std::atomic<std::uint64_t> imported_total{0};
  std::atomic<std::uint64_t> quarantined_total{0};
  std::atomic<std::uint64_t> invalid_scope_skipped_total{0};
};
// Raised by the drain of agents' graph-memory inbox files.
InboxImportCounters& inbox_import_counters();
// {"inbox_imported_total", "inbox_invalid_scope_skipped_total", "inbox_quarantined_total"}.
nlohmann::json inbox_import_metrics_json();

}  // namespace velmiros::runtime
