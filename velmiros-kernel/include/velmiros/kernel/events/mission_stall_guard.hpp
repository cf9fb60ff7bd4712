// The mission stall guard: every 30 seconds, each running mission of a mission-enabled agent
// that shows no progress link from an episode of the last 30 minutes is handed back to its
// orchestrator (state orchestrator_turn), announced by two mission events and a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/memory/missions/mission_stats.hpp"
#include "vesk/mission/mission_error.hpp"

namespace velmiros::kernel {

inline constexpr auto kStallGuardPeriod = std::chrono::seconds(30);
inline constexpr std::int64_t kStallWindowSeconds = 1'800;
inline constexpr std::string_view kStallReason = "stall_guard: insufficient progress in window";

// What a pass reads and writes through.
struct StallGuardContext {
  std::filesystem::path home;
  const memory::MissionStatsStore* missions = nullptr;
  EventBus* bus = nullptr;
};

// One pass over `agents` at Unix time `now`; the first failure ends it: a mission that cannot be
// loaded fails as its load did, a hand-back its state forbids InvalidInput, the graph Store.
std::expected<void, vesk::mission::MissionError> run_mission_stall_pass(
    const StallGuardContext& context, const std::vector<AgentEntry>& agents, std::int64_t now);

// The guard's loop: a pass per period (the first one period after the start) until `stop`;
// `pass` runs one pass, and its failure is logged.
void run_mission_stall_guard(
    std::stop_token stop,
    const std::function<std::expected<void, vesk::mission::MissionError>()>& pass);

}  // namespace velmiros::kernel
