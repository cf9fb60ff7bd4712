// The status report's graph-memory figures: the two quality gates with their environment
// thresholds and the float reading of those thresholds.
#include "velmiros/runtime/graph_memory/graph_memory_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"

namespace velmiros::runtime {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Each test runs in its own process, so the counters start at zero.
void set_counts(std::uint64_t lines, std::uint64_t provenance, std::uint64_t semantic,
                std::uint64_t conflicts) {
  // The reference makes the writes land in the shared counters that the report reads. Plain
  // assignment replaces all four values, so nothing adds up from one call to the next.
  auto& c = graph_memory_context_counters();
  c.injected_lines_total = lines;
  c.provenance_lines_total = provenance;
  c.injected_semantic_total = semantic;
  c.injected_conflict_total = conflicts;
}

TEST(GraphMemoryMetrics, NothingInjectedPassesBothGates) {
  set_counts(0, 0, 0, 0);
  const auto m = graph_memory_context_metrics_json(test_env({}));
  // Pins the number of keys in the report, so adding or dropping a figure means updating this
  // count.
  EXPECT_EQ(m.size(), 27u);
  // The report is const, and operator[] on a const JSON object does not insert a missing key, so
  // each key read here must exist. With zero lines the ratio is 1.0 instead of a division by zero.
  EXPECT_EQ(m["provenance_coverage_ratio"], 1.0);
  EXPECT_EQ(m["conflict_ratio"], 0.0);
  EXPECT_EQ(m["provenance_coverage_floor"], 0.95);
  EXPECT_EQ(m["provenance_coverage_min_lines"], 20);
  EXPECT_EQ(m["conflict_ratio_max"], 0.75);
  EXPECT_EQ(m["conflict_ratio_min_semantic"], 20);
  EXPECT_EQ(m["provenance_gate_pass"], true);
  EXPECT_EQ(m["contradiction_gate_pass"], true);
  // Checks only the stored JSON type, not the value: a signed integer would fail even if it were
  // zero.
  EXPECT_TRUE(m["temp_mode_suppressed_reads_total"].is_number_unsigned());
  EXPECT_TRUE(m["graph_memory_kernel_notify_err_total"].is_number_unsigned());
}

TEST(GraphMemoryMetrics, GatesFollowTheirThresholds) {
  // An empty env leaves the default thresholds in force; the two flags at the end are the expected
  // gate results.
  struct Case {
    std::string name;
    std::uint64_t lines, provenance, semantic, conflicts;
    Env env;
    bool provenance_pass, contradiction_pass;
  };
  // By default a gate judges only from 20 lines or facts up. 90 of 100 lines gives 0.9, which
  // misses 0.95 but meets a floor of exactly 0.9, so the floor is inclusive. With 10 lines the
  // gate passes at zero coverage until the minimum drops to 5. 35 of 40 facts gives 0.875, over
  // 0.75 but under 0.9.
  const std::vector<Case> cases = {
      {"coverage 0.9 below the default floor", 100, 90, 0, 0, {}, false, true},
      {"floor lowered to 0.9",
       100,
       90,
       0,
       0,
       {{"VESK_MEMORY_PROVENANCE_COVERAGE_FLOOR", "0.9"}},
       true,
       true},
      {"floor above 1 keeps 0.95",
       100,
       90,
       0,
       0,
       {{"VESK_MEMORY_PROVENANCE_COVERAGE_FLOOR", "1.5"}},
       false,
       true},
      {"floor not a number keeps 0.95",
       100,
       90,
       0,
       0,
       {{"VESK_MEMORY_PROVENANCE_COVERAGE_FLOOR", "high"}},
       false,
       true},
      {"floor with blanks keeps 0.95",
       100,
       90,
       0,
       0,
       {{"VESK_MEMORY_PROVENANCE_COVERAGE_FLOOR", " 0.9"}},
       false,
       true},
      {"too few lines to judge", 10, 0, 0, 0, {}, true, true},
      {"minimum lines lowered",
       10,
       0,
       0,
       0,
       {{"VESK_MEMORY_PROVENANCE_MIN_LINES", "+5"}},
       false,
       true},
      {"35 conflicts in 40 facts", 0, 0, 40, 35, {}, true, false},
      {"minimum facts raised to 50",
       0,
       0,
       40,
       35,
       {{"VESK_MEMORY_CONFLICT_RATIO_MIN_SEMANTIC", "50"}},
       true,
       true},
      {"negative maximum keeps 0.75",
       0,
       0,
       40,
       35,
       {{"VESK_MEMORY_CONFLICT_RATIO_MAX", "-1"}},
       true,
       false},
      {"maximum raised to 0.9",
       0,
       0,
       40,
       35,
       {{"VESK_MEMORY_CONFLICT_RATIO_MAX", "0.9"}},
       true,
       true},
  };
  for (const auto& c : cases) {
    // The counts must be in place before the report is built, since the report reads them at that
    // moment.
    set_counts(c.lines, c.provenance, c.semantic, c.conflicts);
    const auto m = graph_memory_context_metrics_json(test_env(c.env));
    EXPECT_EQ(m["provenance_gate_pass"], c.provenance_pass) << c.name;
    EXPECT_EQ(m["contradiction_gate_pass"], c.contradiction_pass) << c.name;
  }
  set_counts(100, 90, 40, 35);
  const auto m = graph_memory_context_metrics_json(test_env({}));
  EXPECT_DOUBLE_EQ(m["provenance_coverage_ratio"].get<double>(), 0.9);
  EXPECT_DOUBLE_EQ(m["conflict_ratio"].get<double>(), 0.875);
  // An infinite maximum is accepted and written as null; the gate still passes.
  const auto inf =
      graph_memory_context_metrics_json(test_env({{"VESK_MEMORY_CONFLICT_RATIO_MAX", "inf"}}));
  // A JSON number holding infinity would still be a number in memory, so null must be stored when
  // the report is built, not just when it is printed.
  EXPECT_TRUE(inf["conflict_ratio_max"].is_null());
  EXPECT_EQ(inf["contradiction_gate_pass"], true);
}

TEST(GraphMemoryMetrics, ThresholdFloats) {
  // The parser returns an optional; comparing it with a plain number also fails when it is empty.
  EXPECT_EQ(parse_threshold_float("0.5"), 0.5);
  EXPECT_EQ(parse_threshold_float("+.5"), 0.5);
  EXPECT_EQ(parse_threshold_float("5."), 5.0);
  EXPECT_EQ(parse_threshold_float("1e-1"), 0.1);
  EXPECT_EQ(parse_threshold_float("-2"), -2.0);
  EXPECT_TRUE(std::isinf(*parse_threshold_float("Infinity")));
  // Overflow gives infinity and is not rejected.
  EXPECT_TRUE(std::isinf(*parse_threshold_float("1e400")));
  // NaN never equals itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(*parse_threshold_float("NaN")));
  // The whole text must be a decimal number: one sign at most, no blanks, hex, comma or NaN
  // payload, and digits before an exponent.
  for (const char* bad : {"", "+", "-", "+-1", " 1", "1 ", "0x10", "1,5", "nan(1)", "e5"}) {
    EXPECT_FALSE(parse_threshold_float(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmiros::runtime
