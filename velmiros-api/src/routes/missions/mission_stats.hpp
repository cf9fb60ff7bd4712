// A mission's statistics: computed from its subgraph and its metered usage, written to the
// `mission_stats` table once the mission is completed or cancelled, and their JSON forms
// (the statistics object and the recap).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/memory/missions/mission_stats.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::api::missions {

enum class PersistStats { No, Yes };

// Progress, planned and used tool calls, usage from the mission's creation to now; written only
// with PersistStats::Yes and a completed or cancelled mission. Fails with the usage read's or
// the write's error.
memory::MemoryResult<memory::MissionStats> compute_mission_stats(
    const memory::MissionStatsStore& store, std::string_view agent_id, std::string_view mission_id,
    const vesk::mission::MissionSubgraph& subgraph, PersistStats persist);

// The 17 keys; absent times and estimates and non-finite amounts as null.
nlohmann::json mission_stats_json(const memory::MissionStats& stats);
// The stored row when there is one, else computed without writing; none when that fails.
std::optional<memory::MissionStats> stored_or_computed_stats(
    const memory::MissionStatsStore& store, std::string_view agent_id, std::string_view mission_id,
    const vesk::mission::MissionSubgraph& subgraph);

nlohmann::json build_mission_recap(std::string_view agent_id, std::string_view mission_id,
                                   const vesk::mission::MissionSubgraph& subgraph,
                                   const memory::MissionStats& stats);

// "2025-03-01T08:15:00+00:00", with 3, 6 or 9 fraction digits when the fraction is not zero.
std::string stats_time_text(base::TimePoint time);

}  // namespace velmiros::api::missions
