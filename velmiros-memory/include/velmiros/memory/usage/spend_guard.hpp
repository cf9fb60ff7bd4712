// The budget check before an LLM turn, made one step with the spend it lets through: the
// windows are read and the turn's estimated cost is reserved under one lock, so a concurrent
// turn's check sees the reservation and cannot overtake it. The reservation ends when the
// turn's usage row is stored (or the turn gave up), by dropping it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::memory {

// Limits in US dollars; a limit that is not above zero is not checked.
struct SpendLimits {
  double per_hour_usd = 0.0;
  double per_day_usd = 0.0;
  double per_month_usd = 0.0;
};

// Which window refused the turn: its quota key ("global_hourly_usd", "daily_cost_usd" ...),
// what the window holds (stored spend plus reservations of turns in flight) and the limit.
struct SpendRefusal {
  std::string reason;
  double spent = 0.0;
  double limit = 0.0;
};

class SpendGuard;

// Holds a turn's estimated cost against the windows until destroyed.
class SpendReservation {
 public:
  SpendReservation(SpendReservation&& other) noexcept;
  SpendReservation& operator=(SpendReservation&&) = delete;
  SpendReservation(const SpendReservation&) = delete;
  SpendReservation& operator=(const SpendReservation&) = delete;
  ~SpendReservation();

  double amount() const { return amount_; }

 private:
  friend class SpendGuard;
  SpendReservation(std::shared_ptr<SpendGuard> guard, std::optional<base::Uuid> agent,
                   double amount)
      : guard_(std::move(guard)), agent_(agent), amount_(amount) {}

  std::shared_ptr<SpendGuard> guard_;
  std::optional<base::Uuid> agent_;  // none: a reservation against the global windows
  double amount_ = 0.0;
};

using SpendDecision = std::variant<SpendReservation, SpendRefusal>;

class SpendGuard : public std::enable_shared_from_this<SpendGuard> {
 public:
  static std::shared_ptr<SpendGuard> create(std::shared_ptr<const UsageStore> store);

  // The system-wide windows, checked last hour, today, this month; reason keys
  // "global_hourly_usd", "global_daily_usd", "global_monthly_usd". A failed window read fails.
  MemoryResult<SpendDecision> reserve_global(const SpendLimits& limits, double estimate_usd);
  // One agent's windows in the same order; "hourly_cost_usd", "daily_cost_usd",
  // "monthly_cost_usd".
  MemoryResult<SpendDecision> reserve_agent(const base::Uuid& agent_id, const SpendLimits& limits,
                                            double estimate_usd);

  double reserved_global() const;
  double reserved_for(const base::Uuid& agent_id) const;

 private:
  explicit SpendGuard(std::shared_ptr<const UsageStore> store) : store_(std::move(store)) {}
  friend class SpendReservation;
  void release(const std::optional<base::Uuid>& agent, double amount);

  std::shared_ptr<const UsageStore> store_;
  mutable std::mutex mutex_;  // held across the window reads and the reservation
  double global_reserved_ = 0.0;
  std::unordered_map<base::Uuid, double> agent_reserved_;
};

}  // namespace velmiros::memory
