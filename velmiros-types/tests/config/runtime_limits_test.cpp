// The runtime limits section: its reading and defaults, the clamp with its strict and relaxed
// bounds, the unbounded switch, and the warning when a value changes.
#include "velmiros/types/config/runtime_limits.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

// Sets VELMIROS_UNBOUNDED for one test and restores the absence afterwards.
class UnboundedVariable {
 public:
  // A null value stands for an absent variable, which differs from an empty one; the 1 passed to
  // setenv overwrites a value that is already set.
  explicit UnboundedVariable(const char* value) {
    if (value) {
      setenv("VELMIROS_UNBOUNDED", value, 1);
    } else {
      unsetenv("VELMIROS_UNBOUNDED");
    }
  }
  ~UnboundedVariable() { unsetenv("VELMIROS_UNBOUNDED"); }
};

// A missing section is read as an empty table, so it yields defaults rather than an error. The
// section reader reports paths from its own value inwards, and in_key then puts the outer key in
// front, giving `runtime_limits.max_iterations`.
std::expected<RuntimeLimitsConfig, ReadError> read(std::string_view toml) {
  auto doc = parse_toml(toml);
  if (!doc) return std::unexpected(doc.error());
  const Value* section = doc->find("runtime_limits");
  auto r = read_runtime_limits_config(section ? *section : Value(Table{}));
  if (!r) r.error().in_key("runtime_limits");
  return r;
}

TEST(RuntimeLimits, ReadingAndDefaults) {
  auto empty = read("[runtime_limits]\n");
  ASSERT_TRUE(empty);
  // Comparing the whole debug form pins each default, the field order and the None of unset
  // optionals in one check, so a changed default or an added field shows up here.
  EXPECT_EQ(debug_form(*empty),
            "RuntimeLimitsConfig { max_iterations: 80, max_continuations: 5, "
            "max_history_messages: 60, max_agent_call_depth: 5, workflow_max_retained_runs: 200, "
            "workflow_run_ttl_secs: None, allow_unbounded_agent_loop: false, "
            "orchestration_default_budget_ms: None, snapshot_episodic_window_secs: 1800, "
            "snapshot_episodic_max: 10, snapshot_semantic_top_n: 20, "
            "snapshot_procedural_top_n: 10, snapshot_persona_top_n: 5, "
            "snapshot_non_episodic_window_secs: None, planner_max_wall_ms: None, "
            "planner_max_replan_calls: None, planner_max_repair_attempts: None, "
            "context_overflow_soft_bps: 7000, context_overflow_hard_bps: 9000 }");

  // Reading does not clamp: a soft threshold of 9500 stays although the default hard one is 9000,
  // and -60 stays negative. The misspelt `max_iteration` is an unknown key and is skipped, so
  // max_iterations keeps 80.
  auto given = read(
      "[runtime_limits]\ncontext_overflow_soft_bps = 9500\nsnapshot_episodic_window_secs = -60\n"
      "max_iteration = 3\nworkflow_run_ttl_secs = 10\n");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->context_overflow_soft_bps, 9500u);
  EXPECT_EQ(given->snapshot_episodic_window_secs, -60);
  EXPECT_EQ(given->max_iterations, 80u);
  EXPECT_EQ(given->workflow_run_ttl_secs, 10u);

  struct Case {
    std::string_view toml, text;
  };
  // 4294967296 is 2^32, one more than a u32 holds. In the array form the seventh element must be a
  // boolean, as allow_unbounded_agent_loop is the seventh field; with it right, the 20 elements
  // fail on length against 19 fields.
  const Case errors[] = {
      {"[runtime_limits]\nmax_iterations = -1",
       "invalid value: integer `-1`, expected u32\nin `runtime_limits.max_iterations`\n"},
      {"[runtime_limits]\nmax_iterations = 4294967296",
       "invalid value: integer `4294967296`, expected u32\nin `runtime_limits.max_iterations`\n"},
      {"[runtime_limits]\nmax_history_messages = 1.5",
       "invalid type: floating point `1.5`, expected usize\n"
       "in `runtime_limits.max_history_messages`\n"},
      {"[runtime_limits]\nallow_unbounded_agent_loop = 1",
       "invalid type: integer `1`, expected a boolean\n"
       "in `runtime_limits.allow_unbounded_agent_loop`\n"},
      {"runtime_limits = [1, 2, 3, 4, 5, 6, true, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, "
       "20]",
       "invalid length 20, expected fewer elements in array\nin `runtime_limits`\n"},
  };
  for (const auto& c : errors) {
    auto r = read(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().config_text(), c.text) << c.toml;
  }
}

TEST(RuntimeLimits, ZerosBecomeWorkingValues) {
  // The variable must be absent here, because the log record checked at the end reports
  // `unbounded` as false.
  UnboundedVariable unset(nullptr);
  RuntimeLimitsConfig l;
  l.max_iterations = l.max_continuations = l.max_agent_call_depth = 0;
  l.max_history_messages = l.workflow_max_retained_runs = 0;
  l.snapshot_episodic_max = l.snapshot_semantic_top_n = 0;
  l.snapshot_procedural_top_n = l.snapshot_persona_top_n = 0;
  l.snapshot_episodic_window_secs = 0;
  // For these two optionals zero ends as no value, not as 1 like the counts above.
  l.workflow_run_ttl_secs = 0;
  l.orchestration_default_budget_ms = 0;
  l.context_overflow_soft_bps = l.context_overflow_hard_bps = 0;
  base::LogCapture log;
  clamp_runtime_limits(l);
  // Two loops are needed because a braced list in a range-for must hold a single type, and these
  // counts are 32-bit while the next ones are wider.
  for (auto v : {l.max_iterations, l.max_continuations, l.max_agent_call_depth}) EXPECT_EQ(v, 1u);
  for (auto v :
       {l.max_history_messages, l.workflow_max_retained_runs, l.snapshot_episodic_max,
        l.snapshot_semantic_top_n, l.snapshot_procedural_top_n, l.snapshot_persona_top_n}) {
    EXPECT_EQ(v, 1u);
  }
  // A zero window returns to its default of 1800 instead of rising to the nearest bound, and two
  // zero thresholds likewise return to 7000 and 9000.
  EXPECT_EQ(l.snapshot_episodic_window_secs, 1800);
  EXPECT_FALSE(l.workflow_run_ttl_secs);
  EXPECT_FALSE(l.orchestration_default_budget_ms);
  EXPECT_EQ(l.context_overflow_soft_bps, 7000u);
  EXPECT_EQ(l.context_overflow_hard_bps, 9000u);

  auto records = log.records();
  // One call logs one record however many fields it changed; the full state before and after
  // travels in its fields.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::LogLevel::warn);
  EXPECT_EQ(records[0].target, "velmiros_types::runtime_limits");
  EXPECT_EQ(records[0].message, "runtime_limits clamped to safe bounds");
  ASSERT_EQ(records[0].fields.size(), 3u);
  EXPECT_EQ(records[0].fields[0].key, "before");
  EXPECT_NE(
      std::get<std::string>(records[0].fields[0].value).find("workflow_run_ttl_secs: Some(0)"),
      std::string::npos);
  EXPECT_EQ(records[0].fields[1].key, "after");
  EXPECT_NE(std::get<std::string>(records[0].fields[1].value).find("max_iterations: 1,"),
            std::string::npos);
  EXPECT_EQ(records[0].fields[2].key, "unbounded");
  EXPECT_EQ(std::get<bool>(records[0].fields[2].value), false);
}

TEST(RuntimeLimits, StrictAndRelaxedBounds) {
  struct Case {
    const char* variable;
    bool allowed;
    std::uint32_t iterations_in, iterations_out;
    std::uint64_t runs_in, runs_out, history_in, history_out;
  };
  // Relaxed bounds need both the record's own flag and a variable that is exactly "1": "true",
  // "01" and " 1" all stay strict. With 100 iterations the strict result is 64 and the relaxed one
  // 100, while 1000 still stops at 512.
  const Case cases[] = {
      {nullptr, true, 100, 64, 20000, 512, 5000, 1024},
      {"1", true, 100, 100, 20000, 10000, 5000, 4096},
      {"1", true, 1000, 512, 5, 5, 60, 60},
      {"true", true, 100, 64, 20000, 512, 5000, 1024},
      {"01", true, 100, 64, 20000, 512, 5000, 1024},
      {" 1", true, 100, 64, 20000, 512, 5000, 1024},
      {"1", false, 100, 64, 20000, 512, 5000, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + (c.allowed ? " allowed" : ""));
    // Declared inside the loop, so the variable is cleared at the end of each pass and cannot leak
    // into the next case.
    UnboundedVariable variable(c.variable);
    RuntimeLimitsConfig l;
    l.allow_unbounded_agent_loop = c.allowed;
    l.max_iterations = c.iterations_in;
    l.workflow_max_retained_runs = c.runs_in;
    l.max_history_messages = c.history_in;
    // Both caps hold under strict and relaxed bounds alike: 7776000 seconds is 90 days, and the
    // budget's cap is the same span in milliseconds.
    l.workflow_run_ttl_secs = 10000000;
    l.orchestration_default_budget_ms = 10000000000;
    clamp_runtime_limits(l);
    EXPECT_EQ(l.max_iterations, c.iterations_out);
    EXPECT_EQ(l.workflow_max_retained_runs, c.runs_out);
    EXPECT_EQ(l.max_history_messages, c.history_out);
    EXPECT_EQ(l.workflow_run_ttl_secs, 7776000u);
    EXPECT_EQ(l.orchestration_default_budget_ms, 7776000000u);
  }
}

TEST(RuntimeLimits, ContextOverflowThresholds) {
  struct Case {
    std::uint32_t soft_in, hard_in, soft_out, hard_out;
  };
  // The rows fit one rule: soft is held to 3000..9800 and hard to 4000..9950, then a hard value
  // not above soft becomes soft + 500, at most 9950. So 5000/4500 gives 5500, and 9500/9400 gives
  // 9950 rather than 10000. A hard value already above soft keeps its distance, as 9500/9600
  // shows.
  const Case cases[] = {{2000, 3000, 3000, 4000}, {5000, 4500, 5000, 5500},
                        {9500, 9600, 9500, 9600}, {9500, 9400, 9500, 9950},
                        {9900, 9900, 9800, 9900}, {7000, 9990, 7000, 9950},
                        {9800, 1, 9800, 9950}};
  for (const auto& c : cases) {
    RuntimeLimitsConfig l;
    l.context_overflow_soft_bps = c.soft_in;
    l.context_overflow_hard_bps = c.hard_in;
    apply_runtime_limit_bounds(l, false);
    EXPECT_EQ(l.context_overflow_soft_bps, c.soft_out) << c.soft_in << "/" << c.hard_in;
    EXPECT_EQ(l.context_overflow_hard_bps, c.hard_out) << c.soft_in << "/" << c.hard_in;
  }
}

TEST(RuntimeLimits, EpisodicWindowAndUnchangedRecords) {
  UnboundedVariable unset(nullptr);
  RuntimeLimitsConfig clamped;
  clamped.snapshot_episodic_window_secs = -5;
  clamp_runtime_limits(clamped);
  EXPECT_EQ(clamped.snapshot_episodic_window_secs, 1800);

  RuntimeLimitsConfig bounded;
  bounded.snapshot_episodic_window_secs = -5;
  // The bounds alone lift -5 to the minimum of 1, whereas the full clamp above replaced it with
  // the default, so the two entry points are not interchangeable for this field.
  apply_runtime_limit_bounds(bounded, false);
  EXPECT_EQ(bounded.snapshot_episodic_window_secs, 1);

  // The section's default of 80 iterations lies above the strict bound of 64.
  base::LogCapture log;
  RuntimeLimitsConfig inside;
  inside.max_iterations = 64;
  // The copy is taken before the call so that equality proves no field moved; an unchanged record
  // must also log nothing.
  RuntimeLimitsConfig copy = inside;
  clamp_runtime_limits(inside);
  EXPECT_EQ(inside, copy);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace velmiros::types
