// The per-turn runtime limits: metadata overrides, their reading rules and the normalisation.
#include "velmiros/kernel/turns/effective_runtime_limits.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

namespace velmiros::kernel {
namespace {

using nlohmann::json;

// Sets VELMIROS_UNBOUNDED for the length of one test.
class UnboundedVariable {
 public:
  // A null value removes the variable instead of setting it, so a test that needs the bounded
  // behaviour does not depend on the environment the test binary was started from. The final 1
  // passed to setenv makes it replace a value already there.
  explicit UnboundedVariable(const char* value) {
    if (value) {
      ::setenv("VELMIROS_UNBOUNDED", value, 1);
    } else {
      ::unsetenv("VELMIROS_UNBOUNDED");
    }
  }
  // Unsets the variable whatever it held before the constructor ran; an earlier value is not put
  // back.
  ~UnboundedVariable() { ::unsetenv("VELMIROS_UNBOUNDED"); }
};

// Every other manifest field stays at its default, so a changed limit can be traced to the
// metadata alone.
types::AgentManifest with_metadata(ManifestMetadata metadata) {
  types::AgentManifest manifest;
  manifest.metadata = std::move(metadata);
  return manifest;
}

// With no override the configured numbers still pass through the bounds: 0 iterations rise to 1,
// 100 fall to 64, and 5000 history messages fall to 1024.
TEST(EffectiveRuntimeLimits, ConfiguredValuesAreNormalisedWithoutMetadata) {
  UnboundedVariable unset(nullptr);
  types::RuntimeLimitsConfig config;
  config.max_iterations = 0;
  config.max_history_messages = 5000;
  config.orchestration_default_budget_ms = 5;
  EffectiveRuntimeLimits limits = effective_runtime_limits(config, types::AgentManifest{});
  EXPECT_EQ(limits.max_iterations, 1u);
  EXPECT_EQ(limits.max_history_messages, 1024u);
  config.max_iterations = 100;
  EXPECT_EQ(effective_runtime_limits(config, types::AgentManifest{}).max_iterations, 64u);
}

TEST(EffectiveRuntimeLimits, UnboundedNeedsTheSwitchAndTheVariable) {
  types::RuntimeLimitsConfig config;
  // The padded text reads as 200, as the second expectation shows, so a result of 64 means the
  // bound was applied and not that the value was unreadable.
  const auto manifest = with_metadata({{"runtime_max_iterations", " 200 "}});
  {
    UnboundedVariable one("1");
    EXPECT_EQ(effective_runtime_limits(config, manifest).max_iterations, 64u);
    config.allow_unbounded_agent_loop = true;
    EXPECT_EQ(effective_runtime_limits(config, manifest).max_iterations, 200u);
  }
  // The switch in the config is still on here, so the return to 64 comes from the variable alone:
  // "1" lifts the bound and "true" does not. It also shows that the variable is read again at each
  // call.
  UnboundedVariable word("true");
  EXPECT_EQ(effective_runtime_limits(config, manifest).max_iterations, 64u);
}

TEST(EffectiveRuntimeLimits, MetadataValuesFollowTheirReadingRules) {
  struct Case {
    json value;
    std::optional<std::uint32_t> as_u32;
    std::optional<std::uint64_t> as_u64;
    std::optional<std::int64_t> as_i64;
  };
  // Each row gives one JSON value and what the three readers make of it. Text is trimmed, a
  // no-break space included, and may carry a sign; fractions, booleans and arrays are refused, not
  // converted. A value outside a reader's range gives nothing instead of wrapping: 4294967296 is
  // one past the 32-bit maximum, and 18446744073709551616 one past the 64-bit one.
  const std::vector<Case> cases = {
      {7, 7, 7, 7},
      {"+7", 7, 7, 7},
      {"\u00a012\t", 12, 12, 12},
      {-5, std::nullopt, std::nullopt, -5},
      {"-5", std::nullopt, std::nullopt, -5},
      {3.5, std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt, std::nullopt},
      {json::array({1}), std::nullopt, std::nullopt, std::nullopt},
      {4294967296ull, std::nullopt, 4294967296ull, 4294967296ll},
      {18446744073709551615ull, std::nullopt, 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ManifestMetadata m = {{"k", c.value}};
    EXPECT_EQ(metadata_u32(m, "k"), c.as_u32) << c.value.dump();
    EXPECT_EQ(metadata_u64(m, "k"), c.as_u64) << c.value.dump();
    EXPECT_EQ(metadata_i64(m, "k"), c.as_i64) << c.value.dump();
  }
  // A key that is absent reads the same as a value that cannot be read.
  EXPECT_EQ(metadata_u64({}, "k"), std::nullopt);
}

TEST(EffectiveRuntimeLimits, WorkflowTtlCanBeClearedFromMetadata) {
  UnboundedVariable unset(nullptr);
  types::RuntimeLimitsConfig config;
  // A configured 600 tells the two outcomes apart: an empty result means the metadata cleared the
  // limit, 600 that the value was ignored.
  config.workflow_run_ttl_secs = 600;
  struct Case {
    json value;
    std::optional<std::uint64_t> ttl;
  };
  // Null, zero, empty text and three spellings of none or null clear the limit, but "NULL" is not
  // among them and leaves 600, as do -1 and true. 10000000 is cut to 7776000, which is 90 days.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"None", std::nullopt},
      {"NONE", std::nullopt},
      {"null", std::nullopt},
      {"NULL", 600},
      {"+", 600},
      {0, std::nullopt},
      {10000000, 7776000},
      {" 42 ", 42},
      {-1, 600},
      {true, 600},
  };
  for (const auto& c : cases) {
    const auto limits = effective_runtime_limits(
        config, with_metadata({{"runtime_workflow_run_ttl_secs", c.value}}));
    EXPECT_EQ(limits.workflow_run_ttl_secs, c.ttl) << c.value.dump();
  }
}

TEST(EffectiveRuntimeLimits, WindowsThresholdsAndPlannerValues) {
  UnboundedVariable unset(nullptr);
  types::RuntimeLimitsConfig config;
  auto window = [&](json value) {
    return effective_runtime_limits(
               config, with_metadata({{"runtime_snapshot_episodic_window_secs", value}}))
        .snapshot_episodic_window_secs;
  };
  // A negative episodic window becomes 1800, while the smallest positive one is kept.
  EXPECT_EQ(window("-30"), 1800);
  EXPECT_EQ(window(1), 1);

  struct Thresholds {
    std::uint32_t soft, hard, want_soft, want_hard;
  };
  // Zero is not merely raised to the lowest bound: 0/0 gives 7000/9000, where 100/100 gives
  // 3000/4000. The hard threshold must end above the soft one, so 9900/9000 becomes 9800/9950 and
  // 8000/8000 becomes 8000/8500.
  for (const auto& t : std::vector<Thresholds>{{0, 0, 7000, 9000},
                                               {9900, 9000, 9800, 9950},
                                               {8000, 8000, 8000, 8500},
                                               {100, 100, 3000, 4000}}) {
    const auto limits = effective_runtime_limits(
        config, with_metadata({{"runtime_context_overflow_soft_bps", t.soft},
                               {"runtime_context_overflow_hard_bps", t.hard}}));
    EXPECT_EQ(limits.context_overflow_soft_bps, t.want_soft) << t.soft << "/" << t.hard;
    EXPECT_EQ(limits.context_overflow_hard_bps, t.want_hard) << t.soft << "/" << t.hard;
  }

  // Unlike the episodic window above, the non-episodic one keeps a negative number as given.
  const auto planner = effective_runtime_limits(
      config, with_metadata({{"runtime_planner_max_replan_calls", "3"},
                             {"runtime_planner_max_wall_ms", nullptr},
                             {"runtime_snapshot_non_episodic_window_secs", -99999999}}));
  EXPECT_EQ(planner.planner_max_replan_calls, 3u);
  EXPECT_EQ(planner.planner_max_wall_ms, std::nullopt);
  EXPECT_EQ(planner.snapshot_non_episodic_window_secs, -99999999);
}

// A limit written into an already derived set has not met the bounds, so the set must be
// normalised again, in place, before use; 1000 then comes down to 64.
TEST(EffectiveRuntimeLimits, ATurnLimitIsBoundedLikeAnyOther) {
  UnboundedVariable unset(nullptr);
  EffectiveRuntimeLimits limits = effective_runtime_limits({}, types::AgentManifest{});
  limits.max_iterations = 1000;
  normalize_runtime_limits(limits, false);
  EXPECT_EQ(limits.max_iterations, 64u);
}

}  // namespace
}  // namespace velmiros::kernel
