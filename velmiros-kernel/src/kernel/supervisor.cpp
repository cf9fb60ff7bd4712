// The supervisor's shutdown signal and failure count.
#include "velmiros/kernel/supervisor.hpp"

#include "velmiros/base/log.hpp"

namespace velmiros::kernel {
namespace {
const base::Logger kLog{"velmiros_kernel::supervisor"};
}

void Supervisor::initiate_graceful_shutdown() {
  kLog.info("Supervisor: initiating graceful shutdown");
  signal_.set(true);
}

void Supervisor::record_agent_panic() {
  const auto total = panics_.fetch_add(1) + 1;
  kLog.warn("Agent panic recorded", {{"total_panics", total}});
}

bool Supervisor::wait_for_change(std::uint64_t seen_version, std::chrono::milliseconds period,
                                 std::stop_token stop) {
  auto changed = signal_.wait_changed(seen_version, period, stop);
  if (changed) return true;
  return changed.error() != base::WaitError::timed_out;
}

}  // namespace velmiros::kernel
