// The per-provider circuit breaker: failures open a circuit for a growing cool-down, a success
// closes it.
#include "velmiros/runtime/llm/circuit_breaker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::auth_cooldown");
  return instance;
}

std::uint64_t whole_seconds(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

ProviderCooldown::ProviderCooldown(CooldownConfig config, Clock clock)
    : config_(config), clock_(std::move(clock)) {}

CircuitVerdict ProviderCooldown::check(std::string_view provider) {
  // A probe that is let through records its time, so that probes pass at most once per
  // probe interval; everything else only reads.
  CircuitVerdict verdict;
  entries_.update(std::string(provider), [&](ProviderCooldownEntry& entry) {
    if (!entry.opened_at) return;
    const auto now = clock_();
    const auto elapsed = std::max(now - *entry.opened_at, std::chrono::steady_clock::duration{0});
    if (elapsed >= entry.cooldown) {
      logger().debug("circuit breaker: cooldown expired, half-open", {{"provider", provider}});
      verdict.kind = CircuitVerdict::Kind::Probe;
      return;
    }
    if (config_.probe_enabled &&
        (!entry.last_probe_at ||
         now - *entry.last_probe_at >= std::chrono::seconds(config_.probe_interval_secs))) {
      logger().debug("circuit breaker: allowing probe request", {{"provider", provider}});
      entry.last_probe_at = now;
      verdict.kind = CircuitVerdict::Kind::Probe;
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(entry.cooldown - elapsed);
    verdict.kind = CircuitVerdict::Kind::Open;
    verdict.retry_after_secs = static_cast<std::uint64_t>(left.count());
    verdict.reason = std::string(entry.is_billing ? "billing cooldown (" : "error cooldown (") +
                     std::to_string(entry.error_count) + " errors)";
  });
  return verdict;
}

void ProviderCooldown::record_failure(std::string_view provider, bool billing) {
  const std::string key(provider);
  entries_.insert(key, ProviderCooldownEntry{});  // entries are never removed
  entries_.update(key, [&](ProviderCooldownEntry& entry) {
    if (entry.error_count < std::numeric_limits<std::uint32_t>::max()) ++entry.error_count;
    entry.is_billing = billing;

    const std::uint32_t cap = billing ? 10 : config_.max_backoff_exponent;
    const std::uint32_t exponent = std::min(entry.error_count - 1, cap);
    const double base = static_cast<double>(billing ? config_.billing_base_cooldown_secs
                                                    : config_.base_cooldown_secs);
    const double multiplier =
        billing ? config_.billing_backoff_multiplier : config_.backoff_multiplier;
    const std::uint64_t maximum =
        billing ? config_.billing_max_cooldown_secs : config_.max_cooldown_secs;
    const std::uint64_t secs = std::min(
        whole_seconds(base * std::pow(multiplier, static_cast<double>(exponent))), maximum);
    // Seconds beyond what a duration holds would overflow; such a circuit stays open for good.
    entry.cooldown = std::chrono::seconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(secs, std::numeric_limits<std::int64_t>::max() / 1'000'000'000)));
    entry.opened_at = clock_();

    logger().warn(
        billing ? "circuit breaker: billing error, opening circuit"
                : "circuit breaker: error, opening circuit",
        {{"provider", provider}, {"error_count", entry.error_count}, {"cooldown_secs", secs}});
  });
}

void ProviderCooldown::record_success(std::string_view provider) {
  entries_.update(std::string(provider), [&](ProviderCooldownEntry& entry) {
    if (entry.error_count > 0) {
      logger().info("circuit breaker: provider recovered, closing circuit",
                    {{"provider", provider}});
    }
    entry = ProviderCooldownEntry{};
  });
}

std::optional<ProviderCooldownEntry> ProviderCooldown::entry(std::string_view provider) const {
  return entries_.get(std::string(provider));
}

std::string provider_cooldown_message(std::string_view provider, const CircuitVerdict& verdict) {
  return "Provider '" + std::string(provider) + "' is in cooldown (" + verdict.reason +
         "). Retry in " + std::to_string(verdict.retry_after_secs) + "s.";
}

}  // namespace velmiros::runtime
