// The budget check and reservation of one LLM turn.
#include "velmiros/memory/usage/spend_guard.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

namespace velmiros::memory {
namespace {

// One spending limit paired with a callback that reads the matching stored spend. The callbacks
// built below capture locals and parameters by reference, so a window is usable only during the
// reserve call that made it.
struct Window {
  double limit;
  std::string_view reason;
  std::function<MemoryResult<double>()> read;
};

// The first window whose stored spend plus the reservations has reached its limit.
MemoryResult<std::optional<SpendRefusal>> first_exhausted(std::span<const Window> windows,
                                                          double reserved) {
  for (const Window& window : windows) {
    // A zero, negative or NaN limit switches the window off, and its stored spend is not even
    // read.
    if (!(window.limit > 0.0)) continue;
    auto spent = window.read();
    if (!spent) return std::unexpected(spent.error());
    double held = *spent + reserved;
    // Reaching the limit is enough to refuse: with a limit of 5.0, 4.0 stored and 1.0 reserved
    // give 5.0 and a refusal. The new turn's own estimate is not part of this sum.
    if (held >= window.limit) return SpendRefusal{std::string(window.reason), held, window.limit};
  }
  return std::nullopt;
}

}  // namespace

// Moving empties the source's guard_, so the amount is given back once, by the last holder. The
// reserve methods rely on this: their moved-from temporary dies while mutex_ is held, and
// release() locks mutex_ itself.
SpendReservation::SpendReservation(SpendReservation&& other) noexcept
    : guard_(std::move(other.guard_)), agent_(other.agent_), amount_(other.amount_) {}

SpendReservation::~SpendReservation() {
  if (guard_) guard_->release(agent_, amount_);
}

std::shared_ptr<SpendGuard> SpendGuard::create(std::shared_ptr<const UsageStore> store) {
  return std::shared_ptr<SpendGuard>(new SpendGuard(std::move(store)));
}

MemoryResult<SpendDecision> SpendGuard::reserve_global(const SpendLimits& limits,
                                                       double estimate_usd) {
  const UsageStore& store = *store_;
  std::array<Window, 3> windows{{
      {limits.per_hour_usd, "global_hourly_usd", [&] { return store.cost_last_hour(); }},
      {limits.per_day_usd, "global_daily_usd", [&] { return store.cost_today(); }},
      {limits.per_month_usd, "global_monthly_usd", [&] { return store.cost_this_month(); }},
  }};
  // Held from the check through the addition, so two concurrent turns cannot both pass on the same
  // reserved total.
  std::lock_guard lock(mutex_);
  auto refused = first_exhausted(windows, global_reserved_);
  if (!refused) return std::unexpected(refused.error());
  if (*refused) return SpendDecision(std::move(**refused));
  // A negative estimate counts as zero, so it cannot lower the total held by other turns.
  double amount = std::max(estimate_usd, 0.0);
  global_reserved_ += amount;
  return SpendDecision(SpendReservation(shared_from_this(), std::nullopt, amount));
}

MemoryResult<SpendDecision> SpendGuard::reserve_agent(const base::Uuid& agent_id,
                                                      const SpendLimits& limits,
                                                      double estimate_usd) {
  const UsageStore& store = *store_;
  std::array<Window, 3> windows{{
      {limits.per_hour_usd, "hourly_cost_usd",
       [&] { return store.agent_cost_last_hour(agent_id); }},
      {limits.per_day_usd, "daily_cost_usd", [&] { return store.agent_cost_today(agent_id); }},
      {limits.per_month_usd, "monthly_cost_usd",
       [&] { return store.agent_cost_this_month(agent_id); }},
  }};
  std::lock_guard lock(mutex_);
  auto found = agent_reserved_.find(agent_id);
  // Looking up with find() adds no map entry for an agent whose turn is then refused.
  double reserved = found == agent_reserved_.end() ? 0.0 : found->second;
  auto refused = first_exhausted(windows, reserved);
  if (!refused) return std::unexpected(refused.error());
  if (*refused) return SpendDecision(std::move(**refused));
  double amount = std::max(estimate_usd, 0.0);
  agent_reserved_[agent_id] += amount;
  return SpendDecision(SpendReservation(shared_from_this(), agent_id, amount));
}

double SpendGuard::reserved_global() const {
  std::lock_guard lock(mutex_);
  return global_reserved_;
}

double SpendGuard::reserved_for(const base::Uuid& agent_id) const {
  std::lock_guard lock(mutex_);
  auto found = agent_reserved_.find(agent_id);
  return found == agent_reserved_.end() ? 0.0 : found->second;
}

void SpendGuard::release(const std::optional<base::Uuid>& agent, double amount) {
  std::lock_guard lock(mutex_);
  if (!agent) {
    // Clamped because floating-point subtraction may end slightly below zero.
    global_reserved_ = std::max(global_reserved_ - amount, 0.0);
    return;
  }
  auto found = agent_reserved_.find(*agent);
  if (found == agent_reserved_.end()) return;
  found->second -= amount;
  // Dropping a spent entry keeps idle agents out of the map. Reservations of 0.5 and 0.25 leave
  // 0.25 after the first release and no entry after the second.
  if (found->second <= 0.0) agent_reserved_.erase(found);
}

}  // namespace velmiros::memory
