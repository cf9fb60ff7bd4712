// The provider cooldown on a fake clock: growth and cap, billing failures, open, half-open and
// closed, probes, and extreme settings.
#include "velmiros/runtime/llm/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

using namespace std::chrono_literals;
using Kind = CircuitVerdict::Kind;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ProviderCooldown::Clock clock() {
    return [this] { return now; };
  }
};

CooldownConfig config() {
  return CooldownConfig{.base_cooldown_secs = 60,
                        .max_cooldown_secs = 3600,
                        .backoff_multiplier = 2.0,
                        .billing_base_cooldown_secs = 300,
                        .billing_max_cooldown_secs = 86400,
                        .billing_backoff_multiplier = 3.0,
                        .probe_interval_secs = 30,
                        .max_backoff_exponent = 10,
                        .probe_enabled = false};
}

TEST(ProviderCooldown, CooldownGrowsAndIsCapped) {
  FakeClock time;
  ProviderCooldown breaker(config(), time.clock());
  const std::int64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600};
  for (std::int64_t secs : expected) {
    breaker.record_failure("groq", false);
    EXPECT_EQ(breaker.entry("groq")->cooldown.count(), secs);
  }
}

TEST(ProviderCooldown, BillingFailureSharesTheCountWithItsOwnGrowth) {
  FakeClock time;
  ProviderCooldown breaker(config(), time.clock());
  for (int i = 0; i < 4; ++i) breaker.record_failure("openai", false);
  breaker.record_failure("openai", true);
  EXPECT_EQ(breaker.entry("openai")->cooldown.count(), 300 * 81);  // exponent 4
  const auto verdict = breaker.check("openai");
  EXPECT_EQ(verdict.kind, Kind::Open);
  EXPECT_EQ(verdict.reason, "billing cooldown (5 errors)");
  EXPECT_EQ(provider_cooldown_message("openai", verdict),
            "Provider 'openai' is in cooldown (billing cooldown (5 errors)). Retry in 24300s.");
}

TEST(ProviderCooldown, OpenHalfOpenAndClosed) {
  FakeClock time;
  ProviderCooldown breaker(config(), time.clock());
  EXPECT_EQ(breaker.check("groq").kind, Kind::Allowed);

  breaker.record_failure("groq", false);
  time.now += 1500ms;
  for (int i = 0; i < 3; ++i) {
    const auto verdict = breaker.check("groq");
    EXPECT_EQ(verdict.kind, Kind::Open);
    EXPECT_EQ(verdict.retry_after_secs, 58u);  // the fraction is dropped
    EXPECT_EQ(verdict.reason, "error cooldown (1 errors)");
  }

  time.now += 60s;
  base::LogCapture capture;
  EXPECT_EQ(breaker.check("groq").kind, Kind::Probe);
  EXPECT_EQ(breaker.check("groq").kind, Kind::Probe);
  EXPECT_EQ(capture.records().size(), 2u);  // the half-open message every time

  breaker.record_success("groq");
  EXPECT_EQ(breaker.check("groq").kind, Kind::Allowed);
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "provider recovered"));
}

TEST(ProviderCooldown, ProbesPassOncePerInterval) {
  FakeClock time;
  auto with_probes = config();
  with_probes.probe_enabled = true;
  ProviderCooldown breaker(with_probes, time.clock());
  breaker.record_failure("groq", false);
  EXPECT_EQ(breaker.check("groq").kind, Kind::Probe);
  EXPECT_EQ(breaker.check("groq").kind, Kind::Open);
  time.now += 30s;
  EXPECT_EQ(breaker.check("groq").kind, Kind::Probe);
}

TEST(ProviderCooldown, SuccessWithoutEntryOrCountLogsNothing) {
  FakeClock time;
  ProviderCooldown breaker(config(), time.clock());
  base::LogCapture capture;
  breaker.record_success("never-failed");
  EXPECT_FALSE(breaker.entry("never-failed"));
  breaker.record_failure("groq", false);
  breaker.record_success("groq");
  capture.clear();
  breaker.record_success("groq");  // count already 0: cleared again, nothing logged
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(breaker.entry("groq")->error_count, 0u);
}

TEST(ProviderCooldown, ExtremeSettingsSaturate) {
  FakeClock time;
  auto huge = config();
  huge.base_cooldown_secs = std::numeric_limits<std::uint64_t>::max();
  huge.max_cooldown_secs = std::numeric_limits<std::uint64_t>::max();
  huge.backoff_multiplier = 1e300;
  ProviderCooldown breaker(huge, time.clock());
  breaker.record_failure("x", false);
  breaker.record_failure("x", false);
  EXPECT_EQ(breaker.check("x").kind, Kind::Open);

  auto negative = config();
  negative.backoff_multiplier = -2.0;
  ProviderCooldown other(negative, time.clock());
  other.record_failure("y", false);
  other.record_failure("y", false);  // 60 * -2 is negative: no cool-down
  EXPECT_EQ(other.check("y").kind, Kind::Probe);
}

}  // namespace
}  // namespace velmiros::runtime
