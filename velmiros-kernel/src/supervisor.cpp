// The supervisor's shutdown signal and failure count.
#include "velmiros/kernel/supervisor.hpp"

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::supervisor");
  return instance;
}
}  // namespace

void Supervisor::initiate_graceful_shutdown() {
  logger().info("Supervisor: initiating graceful shutdown");
  signal_.set(true);
}

void Supervisor::record_agent_panic() {
  const auto total = panics_.fetch_add(1) + 1;
  logger().warn("Agent panic recorded", {{"total_panics", total}});
}

// GCC 12 at -O2 reports a use after free inside the standard library's stop_token when the
// token's last reference is released in this inlined wait; the token is not used after that.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
bool Supervisor::wait_for_change(std::uint64_t seen_version, std::chrono::milliseconds period,
                                 std::stop_token stop) {
  auto changed = signal_.wait_changed(seen_version, period, stop);
  if (changed) return true;
  return changed.error() != base::WaitError::timed_out;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace velmiros::kernel
