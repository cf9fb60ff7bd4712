// The inbox drain's counters as the status report shows them.
#include "velmiros/runtime/graph_memory/inbox_metrics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

// The counters are the process's: other tests' drains move them too, so the report is compared
// with the values it had before.
TEST(InboxImportMetrics, ThreeCountersUnderTheirNames) {
  auto expected = inbox_import_metrics_json();
  inbox_import_counters().quarantined_total += 1;
  expected["inbox_quarantined_total"] =
      expected["inbox_quarantined_total"].get<std::uint64_t>() + 1;
  EXPECT_EQ(inbox_import_metrics_json(), expected);
  EXPECT_EQ(expected.size(), 3u);
  for (const auto* key :
       {"inbox_imported_total", "inbox_invalid_scope_skipped_total", "inbox_quarantined_total"}) {
    EXPECT_TRUE(expected.contains(key)) << key;
  }
}

}  // namespace
}  // namespace velmiros::runtime
