// The heartbeat judgement: which running agents are unresponsive (idle past their timeout, or
// stuck in one phase of a turn), and which crashed agents are due for recovery, over the
// registry's entries or a copy of them; the monitor thread of the kernel acts on the results.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/turn_phases/turn_phase_callback.hpp"
#include "velmiros/types/config/heartbeat.hpp"
#include "velmiros/types/config/turn_watchdog.hpp"

namespace velmiros::kernel {

struct HeartbeatConfig {
  std::uint64_t check_interval_secs = 30;
  std::uint64_t default_timeout_secs = 180;
  std::optional<std::uint64_t> reactive_idle_timeout_secs;
  std::uint64_t recovery_cooldown_secs = 60;
  std::uint32_t max_recovery_attempts = 3;
};
HeartbeatConfig heartbeat_config_from(const types::HeartbeatSettings& settings);

struct AgentHealth {
  std::string name;
  AgentId agent_id;
  std::int64_t inactive_secs = 0;
  bool unresponsive = false;
  types::AgentState state = types::AgentState::Running;
};

struct TurnStall {
  bool stuck = false;
  std::int64_t stall_secs = 0;
};
TurnStall turn_watchdog_stall(const TurnPhaseTable& phases,
                              const types::TurnWatchdogSettings& watchdog, const AgentId& agent,
                              std::chrono::steady_clock::time_point now);

// Judges the registry's live entries in its listing order, each in place under the registry's
// read lock (a copy of every entry with its manifest is about 4 MB with 1,000 agents, every
// 30 s), then drops the turn phases of agents that are not running.
std::vector<AgentHealth> check_agent_health(const AgentRegistry& registry,
                                            const HeartbeatConfig& config, TurnPhaseTable& phases,
                                            const types::TurnWatchdogSettings& watchdog,
                                            base::TimePoint now);

struct RecoveryTracker {
  std::uint32_t attempts = 0;
  std::uint64_t last_attempt_secs = 0;
};
using RecoveryTrackers = std::unordered_map<AgentId, RecoveryTracker>;

// One notice per agent within the window.
class HealthNotifyGate {
 public:
  explicit HealthNotifyGate(std::uint64_t window_secs = 300) : window_secs_(window_secs) {}
  bool should_notify(const AgentId& agent, std::uint64_t now_secs);
  void clear(const AgentId& agent);

 private:
  std::uint64_t window_secs_;
  std::mutex mutex_;
  std::unordered_map<AgentId, std::uint64_t> last_;
};

}  // namespace velmiros::kernel
