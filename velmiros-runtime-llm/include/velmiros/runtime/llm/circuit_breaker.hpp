// An optional per-provider circuit breaker: consecutive failures open a provider's circuit for
// a cool-down that grows with their count (billing failures with their own growth), and a
// success closes it. The agent loop's LLM call checks it before sending when it is given one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/concurrency/concurrent_map.hpp"

namespace velmiros::runtime {

struct CooldownConfig {
  std::uint64_t base_cooldown_secs = 0;
  std::uint64_t max_cooldown_secs = 0;
  double backoff_multiplier = 1.0;
  std::uint64_t billing_base_cooldown_secs = 0;
  std::uint64_t billing_max_cooldown_secs = 0;
  double billing_backoff_multiplier = 1.0;
  std::uint64_t probe_interval_secs = 0;
  std::uint32_t max_backoff_exponent = 0;
  bool probe_enabled = false;
};

struct ProviderCooldownEntry {
  std::chrono::seconds cooldown{0};
  std::optional<std::chrono::steady_clock::time_point> opened_at;  // absent: closed
  std::optional<std::chrono::steady_clock::time_point> last_probe_at;
  std::uint32_t error_count = 0;
  bool is_billing = false;
};

struct CircuitVerdict {
  enum class Kind : std::uint8_t { Allowed, Probe, Open };
  Kind kind = Kind::Allowed;
  std::string reason;                  // Open: "error cooldown (3 errors)"
  std::uint64_t retry_after_secs = 0;  // Open: whole seconds left of the cool-down

  friend bool operator==(const CircuitVerdict&, const CircuitVerdict&) = default;
};

class ProviderCooldown {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProviderCooldown(CooldownConfig config, Clock clock = &std::chrono::steady_clock::now);

  const CooldownConfig& config() const { return config_; }

  CircuitVerdict check(std::string_view provider);
  void record_failure(std::string_view provider, bool billing);
  void record_success(std::string_view provider);

  std::optional<ProviderCooldownEntry> entry(std::string_view provider) const;

 private:
  CooldownConfig config_;
  Clock clock_;
  base::ConcurrentMap<std::string, ProviderCooldownEntry> entries_;
};

// The text with which the LLM call refuses a request while the circuit is open.
std::string provider_cooldown_message(std::string_view provider, const CircuitVerdict& verdict);

inline CircuitVerdict check_provider_circuit(ProviderCooldown& breaker, std::string_view provider) {
  return breaker.check(provider);
}
inline void record_provider_failure(ProviderCooldown& breaker, std::string_view provider,
                                    bool billing) {
  breaker.record_failure(provider, billing);
}
inline void record_provider_success(ProviderCooldown& breaker, std::string_view provider) {
  breaker.record_success(provider);
}

}  // namespace velmiros::runtime
