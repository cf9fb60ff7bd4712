// Mission statistics, their stats and recap routes, and an agent's mission career.
#include "routes/missions/mission_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "routes/missions/mission_access.hpp"
#include "velmiros/api/routes/missions/mission_routes.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/mission/milestones.hpp"

namespace velmiros::api::missions {
namespace {

namespace vmi = vesk::mission;

// Counted in UTF-8 sequences, not bytes, so the preview may be longer than 120 bytes.
constexpr std::size_t kRecapPreviewChars = 120;
// Both the multiplier and the upper limit of `effort_pct`.
constexpr std::uint64_t kPercent = 100;

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 4294967295 + 1 stays
// 4294967295 and does not wrap to 0.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// The mission's own figure plus that of each feature not cancelled; missing figures count as 0. A
// mission expecting 10 with features of 5, 7 (cancelled) and none gives 15. A result of 0 is read
// by the caller as "no plan".
std::uint32_t planned_tool_calls(const vmi::MissionSubgraph& subgraph) {
  std::uint32_t planned = subgraph.mission.expected_tool_calls.value_or(0);
  for (const auto& feature : subgraph.features) {
    if (feature.status == vmi::FeatureStatus::Cancelled) continue;
    planned = saturating_add(planned, feature.expected_tool_calls.value_or(0));
  }
  return planned;
}

// JSON has no form for NaN or infinity, so such a value becomes null.
nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The objective up to its first line feed (a carriage return before it dropped), cut to 120
// characters.
std::string recap_preview(std::string_view objective) {
  // Without a line feed `find` gives npos, and `substr` then takes the whole objective.
  std::string_view line = objective.substr(0, objective.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t at = 0;
  for (std::size_t chars = 0; at < line.size() && chars < kRecapPreviewChars; ++chars) {
    // Steps over one whole sequence at a time so that the cut does not split a character. The
    // minimum of 1 guarantees progress even if the length comes back as 0.
    at += std::max<std::size_t>(1, text::utf8_sequence_length(line, at));
  }
  // A sequence length read near the end can point past the line, hence the clamp.
  return std::string(line.substr(0, std::min(at, line.size())));
}

}  // namespace

std::string stats_time_text(base::TimePoint time) {
  // The remainder is negative for times before 1970, so a second is added and the remainder taken
  // again. Half a second before the epoch gives -500000000, then 500000000; for later times the
  // extra second cancels out.
  const auto nanos =
      (std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() %
           1'000'000'000 +
       1'000'000'000) %
      1'000'000'000;
  // Picks the coarsest precision that loses nothing: a fraction of 500000000 ns is written in
  // millis, 120000 ns in micros, 1500 ns in nanos, and a whole second without a fraction.
  base::SecondsFraction fraction = base::SecondsFraction::nanos;
  if (nanos == 0) {
    fraction = base::SecondsFraction::none;
  } else if (nanos % 1'000'000 == 0) {
    fraction = base::SecondsFraction::millis;
  } else if (nanos % 1'000 == 0) {
    fraction = base::SecondsFraction::micros;
  }
  return base::format_rfc3339(time, fraction, "+00:00");
}

// Joins two sources: progress, state and plan come from the subgraph, while tokens, cost and tool
// calls come from the usage recorded between the mission's creation and now. A failed usage query
// or a failed save returns the error in place of partial figures.
memory::MemoryResult<memory::MissionStats> compute_mission_stats(
    const memory::MissionStatsStore& store, std::string_view agent_id, std::string_view mission_id,
    const vmi::MissionSubgraph& subgraph, PersistStats persist) {
  const auto progress = vmi::mission_progress(subgraph.features, subgraph.assertions);
  const std::uint32_t planned = planned_tool_calls(subgraph);
  const auto now = std::chrono::system_clock::now();
  memory::MissionStats stats;
  stats.mission_id = std::string(mission_id);
  stats.agent_id = std::string(agent_id);
  stats.state = std::string(vmi::mission_state_name(subgraph.mission.state));
  // Both times must be set before the usage query below, which takes them as its window. The end
  // is the moment of this calculation, not a time read from the mission.
  stats.started_at = stats_time_text(subgraph.mission.created_at);
  stats.ended_at = stats_time_text(now);
  auto usage = store.mission_usage(agent_id, mission_id, *stats.started_at, *stats.ended_at);
  if (!usage) return std::unexpected(std::move(usage.error()));
  stats.input_tokens = usage->input_tokens;
  stats.output_tokens = usage->output_tokens;
  stats.cost_usd = usage->cost_usd;
  stats.tool_calls = usage->tool_calls;
  stats.eco_saved_usd = usage->eco_saved_usd;
  // Without a plan both effort fields stay unset, which also keeps the division below from
  // dividing by zero.
  if (planned > 0) {
    stats.expected_tool_calls = planned;
    // Guards the multiplication by 100 against overflow. When it saturates, the quotient still
    // lands far above 100, since `planned` has only 32 bits, so the result is capped correctly.
    const std::uint64_t used =
        usage->tool_calls > std::numeric_limits<std::uint64_t>::max() / kPercent
            ? std::numeric_limits<std::uint64_t>::max()
            : usage->tool_calls * kPercent;
    // Whole percent, rounded down and capped at 100, so it fits in 8 bits: 30 calls of 40 planned
    // give 3000 / 40 = 75, and 50 of 40 give 125, stored as 100.
    stats.effort_pct = static_cast<std::uint8_t>(std::min(kPercent, used / planned));
  }
  stats.features_shipped = progress.features_completed;
  stats.assertions_passed = progress.assertions_passed;
  const bool any_failed = std::ranges::any_of(
      subgraph.assertions, [](const auto& a) { return a.state == vmi::AssertionState::Failed; });
  // Needs a completed mission as well as no failed assertion. Assertions in any other state do not
  // spoil it.
  stats.clean_run = !any_failed && subgraph.mission.state == vmi::MissionState::Completed;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - subgraph.mission.created_at).count();
  // A creation time ahead of the clock gives a negative difference, which would become a huge
  // number as unsigned; it is reported as 0.
  stats.duration_sec = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  stats.outcome_pct = progress.outcome_pct;
  // An active mission is not saved even when the caller asks for it. Its figures still change, and
  // stored_or_computed_stats would go on returning the saved record in place of fresh ones.
  if (persist == PersistStats::Yes && !vmi::mission_is_active(subgraph.mission.state)) {
    if (auto written = store.record_mission_stats(stats); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return stats;
}

// Optional fields are written as null when unset, so the object has the same keys for every
// mission.
nlohmann::json mission_stats_json(const memory::MissionStats& s) {
  return {{"mission_id", s.mission_id},
          {"agent_id", s.agent_id},
          {"state", s.state},
          {"started_at", optional_json(s.started_at)},
          {"ended_at", optional_json(s.ended_at)},
          {"input_tokens", s.input_tokens},
          {"output_tokens", s.output_tokens},
          {"cost_usd", finite_or_null(s.cost_usd)},
          {"tool_calls", s.tool_calls},
          {"eco_saved_usd", finite_or_null(s.eco_saved_usd)},
          {"duration_sec", s.duration_sec},
          {"expected_tool_calls", optional_json(s.expected_tool_calls)},
          {"effort_pct", optional_json(s.effort_pct)},
          {"features_shipped", s.features_shipped},
          {"assertions_passed", s.assertions_passed},
          {"clean_run", s.clean_run},
          {"outcome_pct", s.outcome_pct}};
}

std::optional<memory::MissionStats> stored_or_computed_stats(const memory::MissionStatsStore& store,
                                                             std::string_view agent_id,
                                                             std::string_view mission_id,
                                                             const vmi::MissionSubgraph& subgraph) {
  // The first test is for the read, the second for a record being there. A failed read is treated
  // like a missing record and falls through to the calculation.
  if (auto stored = store.get_mission_stats(mission_id, agent_id); stored && *stored) {
    return std::move(**stored);
  }
  // `No` keeps this a pure read; a failure is reduced to nullopt, so callers learn that there are
  // no figures but not why.
  auto computed = compute_mission_stats(store, agent_id, mission_id, subgraph, PersistStats::No);
  if (!computed) return std::nullopt;
  return std::move(*computed);
}

// Milestones and objective come from the subgraph as loaded now, the other figures from `stats`.
// With a saved record the two can therefore reflect different moments.
nlohmann::json build_mission_recap(std::string_view agent_id, std::string_view mission_id,
                                   const vmi::MissionSubgraph& subgraph,
                                   const memory::MissionStats& stats) {
  nlohmann::json milestones = nlohmann::json::array();
  // The range is a member of a temporary, whose lifetime the range-for extends to the end of the
  // loop.
  for (const auto& m : vmi::mission_progress(subgraph.features, subgraph.assertions).milestones) {
    milestones.push_back(vmi::milestone_progress_json(m));
  }
  return {{"mission_id", mission_id},
          {"agent_id", agent_id},
          {"objective_preview", recap_preview(subgraph.mission.objective_md)},
          {"state", stats.state},
          {"outcome_pct", stats.outcome_pct},
          {"effort_pct", optional_json(stats.effort_pct)},
          {"milestones", std::move(milestones)},
          {"input_tokens", stats.input_tokens},
          {"output_tokens", stats.output_tokens},
          {"cost_usd", finite_or_null(stats.cost_usd)},
          {"eco_saved_usd", finite_or_null(stats.eco_saved_usd)},
          {"duration_sec", stats.duration_sec},
          {"features_shipped", stats.features_shipped},
          {"assertions_passed", stats.assertions_passed},
          {"clean_run", stats.clean_run},
          {"generated_at", stats_time_text(std::chrono::system_clock::now())}};
}

namespace {

// The agent, its graph and the mission of a per-mission route, or the reply of the first
// step that fails (a missing mission as 404 `mission_not_found`).
struct LoadedMission {
  // Carries the kernel pointer through which the routes reach the statistics store after loading.
  MissionAgent agent;
  vmi::MissionSubgraph subgraph;
};

std::expected<LoadedMission, Response> load_for_stats(const std::shared_ptr<AppState>& state,
                                                      const Request& request) {
  auto agent = agent_from_query(state, request);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // The store lives only until this function returns; the subgraph is moved out, so the routes do
  // not keep the database open while they read statistics.
  auto store = open_agent_graph_store(*agent);
  if (!store) return std::unexpected(std::move(store.error()));
  auto subgraph = vmi::load_mission_subgraph(*store, agent->id_text, mission_id_param(request));
  if (!subgraph) {
    return std::unexpected(mission_reply(
        404,
        {{"ok", false}, {"error", "mission_not_found"}, {"message", subgraph.error().text()}}));
  }
  return LoadedMission{std::move(*agent), std::move(*subgraph)};
}

}  // namespace

}  // namespace velmiros::api::missions

namespace velmiros::api {

using missions::mission_reply;

// Figures that cannot be had are sent as `stats` null under `ok` true; only a failure to load the
// mission makes this route an error.
Response get_api_missions_id_stats(const std::shared_ptr<AppState>& state, Request& request) {
  auto loaded = missions::load_for_stats(state, request);
  if (!loaded) return std::move(loaded.error());
  auto stats = missions::stored_or_computed_stats(
      loaded->agent.core->memory()->missions(), loaded->agent.id_text,
      missions::mission_id_param(request), loaded->subgraph);
  return mission_reply(
      200, {{"ok", true},
            {"stats", stats ? missions::mission_stats_json(*stats) : nlohmann::json(nullptr)}});
}

Response get_api_missions_id_recap(const std::shared_ptr<AppState>& state, Request& request) {
  auto loaded = missions::load_for_stats(state, request);
  if (!loaded) return std::move(loaded.error());
  const std::string& mission_id = missions::mission_id_param(request);
  auto stats =
      missions::stored_or_computed_stats(loaded->agent.core->memory()->missions(),
                                         loaded->agent.id_text, mission_id, loaded->subgraph);
  // Unlike the stats route, a recap cannot do without the figures. The status is still 200, so
  // clients have to look at `ok`.
  if (!stats) return mission_reply(200, {{"ok", false}, {"error", "stats_unavailable"}});
  return mission_reply(200,
                       {{"ok", true},
                        {"recap", missions::build_mission_recap(loaded->agent.id_text, mission_id,
                                                                loaded->subgraph, *stats)}});
}

Response get_api_missions_agents_id_stats(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  // Here the path's `{id}` is an agent reference, an id or a name, not a mission id. No graph is
  // opened, since the career comes from the agent's memory alone.
  auto agent = missions::resolve_agent_ref(state, missions::mission_id_param(request));
  if (!agent) return std::move(agent.error());
  // Queried by the canonical id text, so a request by name finds the same career as one by id.
  auto career = agent->core->memory()->missions().get_mission_career(agent->id_text);
  if (!career) {
    return mission_reply(500,
                         {{"ok", false}, {"error", "stats"}, {"message", career.error().message}});
  }
  // The two money totals go through finite_or_null like those of a single mission; the counts need
  // no such check.
  nlohmann::json out = {
      {"missions_completed", career->missions_completed},
      {"missions_cancelled", career->missions_cancelled},
      {"features_shipped", career->features_shipped},
      {"total_input_tokens", career->total_input_tokens},
      {"total_output_tokens", career->total_output_tokens},
      {"total_cost_usd", missions::finite_or_null(career->total_cost_usd)},
      {"total_eco_saved_usd", missions::finite_or_null(career->total_eco_saved_usd)},
      {"total_tool_calls", career->total_tool_calls},
      {"badges", career->badges}};
  return mission_reply(200, {{"ok", true}, {"agent_id", agent->id_text}, {"career", out}});
}

}  // namespace velmiros::api
