// The heartbeat judgement of agents over a registry snapshot, and the notice gate.
#include "velmiros/kernel/heartbeat/heartbeat.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {

// Judges the running and crashed agents of a registry walk and returns a health record for those
// that get a verdict. check_agent_health passes them to judge_agent, which asks the turn watchdog
// first and then applies the idle limit that fits the agent's schedule. Turn phases are timed on
// the steady clock and inactivity on the caller's `now`, so the two are never subtracted from each
// other. The phase table is shared state: the walk reads it, then prunes it to the running agents.
// HealthNotifyGate stands apart, with its own mutex, and spaces out repeated notices per agent.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::heartbeat");
  return instance;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  // Tested by subtraction before adding, because signed overflow is undefined and could not be
  // detected afterwards.
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a + b;
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  // The callers here pass 2 or 10 as `a` and a non-negative `b`; a huge configured interval thus
  // ends at the maximum instead of wrapping to a negative timeout.
  if (a != 0 && b > std::numeric_limits<std::int64_t>::max() / a) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a * b;
}
std::int64_t as_i64(std::uint64_t v) {
  // A plain cast would turn the largest unsigned value into -1, a limit that every agent exceeds;
  // clamped, it acts as practically no limit.
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}
// Fractions are dropped towards zero, so 10.9 s counts as 10; the result is negative when `from`
// lies after `to`.
std::int64_t whole_secs(base::TimePoint from, base::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

HeartbeatConfig heartbeat_config_from(const types::HeartbeatSettings& settings) {
  HeartbeatConfig config;
  config.default_timeout_secs = settings.default_timeout_secs;
  config.reactive_idle_timeout_secs = settings.reactive_idle_timeout_secs;
  return config;
}

TurnStall turn_watchdog_stall(const TurnPhaseTable& phases,
                              const types::TurnWatchdogSettings& watchdog, const AgentId& agent,
                              std::chrono::steady_clock::time_point now) {
  if (!watchdog.enabled) return {};
  auto entry = phases.get(agent);
  if (!entry) return {};
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - entry->started).count();
  // Any phase other than Thinking or ToolUse gets the streaming limit.
  std::uint64_t limit = watchdog.streaming_secs;
  if (entry->kind == runtime::TurnPhaseKind::Thinking) limit = watchdog.thinking_secs;
  if (entry->kind == runtime::TurnPhaseKind::ToolUse) limit = watchdog.tool_use_secs;
  // The limit itself is still allowed: with 120, a phase 120.9 s old counts as 120 and passes,
  // while 121 is stuck.
  return TurnStall{as_i64(limit) < elapsed, elapsed};
}

namespace {

AgentHealth health_of(const AgentEntry& agent, bool unresponsive, std::int64_t secs) {
  return AgentHealth{agent.name, agent.id, secs, unresponsive, agent.state};
}

// A running reactive agent is judged only when the idle limit is set and it has had a message.
std::optional<AgentHealth> judge_reactive(const AgentEntry& agent, const HeartbeatConfig& config,
                                          std::int64_t inactive, bool never_messaged) {
  const std::string& name = agent.name;
  if (!config.reactive_idle_timeout_secs) {
    logger().debug(
        "Skipping heartbeat inactivity check — reactive schedule (no reactive_idle_timeout_secs)",
        {{"agent", name}});
    return std::nullopt;
  }
  if (never_messaged) {
    logger().debug("Skipping idle reactive agent — never received a message",
                   {{"agent", name}, {"inactive_secs", inactive}});
    return std::nullopt;
  }
  const auto limit = as_i64(*config.reactive_idle_timeout_secs);
  if (inactive > limit) {
    logger().debug("Reactive agent idle beyond reactive_idle_timeout_secs",
                   {{"agent", name}, {"inactive_secs", inactive}, {"timeout_secs", limit}});
  } else {
    logger().debug("Reactive agent heartbeat OK (opt-in idle limit)",
                   {{"agent", name}, {"inactive_secs", inactive}});
  }
  return health_of(agent, inactive > limit, inactive);
}

// How long an agent may stay inactive: the default, twice an autonomous agent's heartbeat, and
// the allowance of its schedule (continuous checks, or a long one for periodic agents).
std::int64_t inactivity_timeout(const AgentEntry& agent, const HeartbeatConfig& config,
                                bool reactive) {
  const std::int64_t base_timeout = as_i64(config.default_timeout_secs);
  std::int64_t timeout = base_timeout;
  if (agent.manifest.autonomous) {
    // The heartbeat can only lengthen the timeout: with a default of 180, an interval of 60 leaves
    // 180 and one of 300 gives 600.
    timeout = std::max(base_timeout,
                       sat_mul(2, as_i64(agent.manifest.autonomous->heartbeat_interval_secs)));
  }
  std::int64_t allowance = 0;
  const auto& schedule = agent.manifest.schedule.value;
  if (const auto* c = std::get_if<types::ScheduleMode::Continuous>(&schedule)) {
    // A check interval of 300 allows 2 * 300 + 120 = 720 seconds.
    allowance = sat_add(sat_mul(2, as_i64(c->check_interval_secs)), 120);
  } else if (!reactive) {
    // At least 900 seconds: a default of 60 gives 600 and is raised to 900, a default of 180 gives
    // 1800.
    allowance = std::max<std::int64_t>(sat_mul(10, base_timeout), 900);
  }
  return std::max(timeout, allowance);
}

// One running or crashed agent: stuck in a turn phase, idle beyond its limit, crashed, or well;
// none when it is not judged this time.
std::optional<AgentHealth> judge_agent(const AgentEntry& agent, const HeartbeatConfig& config,
                                       TurnPhaseTable& phases,
                                       const types::TurnWatchdogSettings& watchdog,
                                       base::TimePoint now,
                                       std::chrono::steady_clock::time_point steady_now) {
  const bool running = agent.state == types::AgentState::Running;
  const std::int64_t inactive = whole_secs(agent.last_active, now);
  const std::string& name = agent.name;
  const bool reactive =
      std::holds_alternative<types::ScheduleMode::Reactive>(agent.manifest.schedule.value);
  // Inferred from the timestamps: up to 10 whole seconds between creation and last activity still
  // counts as never messaged, 11 does not.
  const bool never_messaged = whole_secs(agent.created_at, agent.last_active) < 11;
  if (running) {
    // Comes before the schedule and never-messaged checks, so a stuck turn is reported even for a
    // reactive agent that has no idle limit.
    const auto stall = turn_watchdog_stall(phases, watchdog, agent.id, steady_now);
    if (stall.stuck) {
      logger().debug("Agent stuck in loop phase — exceeds turn_watchdog limit",
                     {{"agent", name}, {"stall_secs", stall.stall_secs}});
      return health_of(agent, true, stall.stall_secs);
    }
  }
  if (running && reactive) return judge_reactive(agent, config, inactive, never_messaged);
  const std::int64_t timeout = inactivity_timeout(agent, config, reactive);
  if (running && never_messaged) {
    logger().debug("Skipping idle agent — never received a message",
                   {{"agent", name}, {"inactive_secs", inactive}});
    return std::nullopt;
  }
  // While the watchdog is on, an agent with a phase entry is left to the phase limits, so a long
  // turn is not mistaken for idleness. With the watchdog off, the entry does not count and the
  // idle timeout applies.
  const bool in_turn = watchdog.enabled && phases.contains(agent.id);
  if (running && inactive > timeout && !in_turn) {
    logger().debug("Agent is unresponsive (last_active heuristic)",
                   {{"agent", name}, {"inactive_secs", inactive}, {"timeout_secs", timeout}});
    return health_of(agent, true, inactive);
  }
  // A crashed agent is reported as unresponsive however recent its last activity; the timeout
  // matters only to running ones.
  if (!running) {
    logger().debug("Agent is crashed — eligible for recovery",
                   {{"agent", name}, {"inactive_secs", inactive}});
    return health_of(agent, true, inactive);
  }
  logger().debug("Agent heartbeat OK", {{"agent", name}, {"inactive_secs", inactive}});
  return health_of(agent, false, inactive);
}

}  // namespace

// Each running or crashed agent is judged; a judgement reads only a running agent's own phase,
// which stays, so dropping the others' phases after the walk changes no verdict.
std::vector<AgentHealth> check_agent_health(const AgentRegistry& registry,
                                            const HeartbeatConfig& config, TurnPhaseTable& phases,
                                            const types::TurnWatchdogSettings& watchdog,
                                            base::TimePoint now) {
  // Read once, so that all agents of this walk are measured against the same instant.
  const auto steady_now = std::chrono::steady_clock::now();
  std::vector<AgentHealth> out;
  std::unordered_set<AgentId> running;
  const auto judge = [&](const AgentEntry& agent) {
    // Collected before judging, so a running agent that gets no verdict still keeps its phase
    // entry.
    if (agent.state == types::AgentState::Running) running.insert(agent.id);
    if (agent.state != types::AgentState::Running && agent.state != types::AgentState::Crashed) {
      return;
    }
    if (auto health = judge_agent(agent, config, phases, watchdog, now, steady_now)) {
      out.push_back(std::move(*health));
    }
  };
  registry.read_each_entry(judge);
  phases.retain([&](const AgentId& id, const TurnPhaseEntry&) { return running.contains(id); });
  return out;
}

// Returns true when a notice may go out and records that time in the same locked step, so two
// concurrent callers cannot both pass as the first. Refused calls leave the stored time alone:
// with a window of 300, a notice at 1000 blocks those up to 1299, and 1300 passes however many
// were refused between.
bool HealthNotifyGate::should_notify(const AgentId& agent, std::uint64_t now_secs) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = last_.try_emplace(agent, now_secs);
  if (inserted) return true;
  // If the clock has stepped back, the age is 0 rather than a wrapped, huge unsigned difference
  // that would let the notice through.
  const std::uint64_t age = now_secs > it->second ? now_secs - it->second : 0;
  if (age < window_secs_) return false;
  it->second = now_secs;
  return true;
}

// Forgets the last notice, so the next should_notify for this agent passes at once, whatever is
// left of the window.
void HealthNotifyGate::clear(const AgentId& agent) {
  std::lock_guard lock(mutex_);
  last_.erase(agent);
}

}  // namespace velmiros::kernel
