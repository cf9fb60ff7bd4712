// Mission statistics and events on `mission_stats` and `mission_events`.
#include "velmiros/memory/missions/mission_stats.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::memory {
namespace {

// Keeps one statistics row for each pair of mission and agent, sums an agent's rows into a career,
// measures usage within a time window and appends mission events. The insert and the select share
// this column list, so its order must agree with placeholders ?1 to ?17 and with indexes 0 to 16
// in read_mission_stats_row. Queries that expect one row go through step_single_row, whose error
// kind tells a missing row from a failure. The store's methods take their connection from
// connection() and return errors as values.
constexpr std::string_view kStatsColumns =
    "mission_id, agent_id, state, started_at, ended_at, input_tokens, output_tokens, cost_usd, "
    "tool_calls, eco_saved_usd, duration_sec, expected_tool_calls, effort_pct, "
    "features_shipped, assertions_passed, clean_run, outcome_pct";

// Binds the values and steps once.
std::expected<void, SingleRowError> step_single_row(base::Statement& statement,
                                                    std::initializer_list<SqlParam> params) {
  // Checked before binding because SQLite treats an unbound parameter as NULL: with too few values
  // the query would run and quietly match the wrong rows.
  if (static_cast<int>(params.size()) != statement.parameter_count()) {
    return std::unexpected(
        SingleRowError{SingleRowError::Kind::ParameterCount,
                       fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                   params.size(), statement.parameter_count())});
  }
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const auto& param : params) {
    if (auto bound = param.bind(statement, index++); !bound) {
      return std::unexpected(SingleRowError{SingleRowError::Kind::Sqlite, bound.error().text()});
    }
  }
  auto row = statement.step();
  if (!row)
    return std::unexpected(SingleRowError{SingleRowError::Kind::Sqlite, row.error().text()});
  // A missing row has its own kind so that a caller can treat it as a normal answer, as
  // get_mission_stats does.
  if (!*row) {
    return std::unexpected(SingleRowError{SingleRowError::Kind::NoRows, "Query returned no rows"});
  }
  // The statement now stands on its first row, and callers read the cells from it without stepping
  // again. Further rows are not looked at.
  return {};
}

// Takes the bare message, not text(), because mission_usage wraps it in a MemoryError again and
// the prefix would then appear twice.
std::unexpected<SingleRowError> column_error(const MemoryError& error) {
  return std::unexpected(SingleRowError{SingleRowError::Kind::Sqlite, error.message});
}

// Adds without wrapping round: values of zero or less add nothing, and a sum that would pass the
// maximum stays at it. The test subtracts because sum + add could itself overflow. With sum at the
// maximum minus 5 and a value of 10, sum is greater than the maximum minus 10, so the result is
// the maximum.
std::uint64_t saturating_add(std::uint64_t sum, std::int64_t value) {
  if (value <= 0) return sum;
  auto add = static_cast<std::uint64_t>(value);
  return sum > std::numeric_limits<std::uint64_t>::max() - add
             ? std::numeric_limits<std::uint64_t>::max()
             : sum + add;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here.
nlohmann::ordered_json mission_career_json(const MissionCareer& career) {
  nlohmann::ordered_json json;
  json["missions_completed"] = career.missions_completed;
  json["missions_cancelled"] = career.missions_cancelled;
  json["features_shipped"] = career.features_shipped;
  json["total_input_tokens"] = career.total_input_tokens;
  json["total_output_tokens"] = career.total_output_tokens;
  json["total_cost_usd"] = career.total_cost_usd;
  json["total_eco_saved_usd"] = career.total_eco_saved_usd;
  json["total_tool_calls"] = career.total_tool_calls;
  json["badges"] = career.badges;
  return json;
}

// The statement must already stand on a row selected with kStatsColumns, since cells are read by
// position.
MemoryResult<MissionStats> read_mission_stats_row(const base::Statement& row) {
  // Integers are kept with their low bits, as they were stored from unsigned values.
  RowReader cells(row);
  // A NULL cell stays an empty optional, so "not known" is kept apart from 0.
  auto optional_integer = [&](int index) {
    return cells.optional_integer(index).transform(
        [](std::int64_t v) { return static_cast<std::uint64_t>(v); });
  };
  // The casts to narrower types keep only the low bits without a range check: 300 in an 8-bit
  // field reads as 44.
  MissionStats stats{
      .mission_id = cells.text(0),
      .agent_id = cells.text(1),
      .state = cells.text(2),
      .started_at = cells.optional_text(3),
      .ended_at = cells.optional_text(4),
      .input_tokens = static_cast<std::uint64_t>(cells.integer(5)),
      .output_tokens = static_cast<std::uint64_t>(cells.integer(6)),
      .cost_usd = cells.real(7),
      .tool_calls = static_cast<std::uint64_t>(cells.integer(8)),
      .eco_saved_usd = cells.real(9),
      .duration_sec = static_cast<std::uint64_t>(cells.integer(10)),
      .expected_tool_calls = optional_integer(11).transform(
          [](std::uint64_t v) { return static_cast<std::uint32_t>(v); }),
      .effort_pct = optional_integer(12).transform(
          [](std::uint64_t v) { return static_cast<std::uint8_t>(v); }),
      .features_shipped = static_cast<std::uint32_t>(cells.integer(13)),
      .assertions_passed = static_cast<std::uint32_t>(cells.integer(14)),
      .clean_run = cells.integer(15) != 0,
      .outcome_pct = static_cast<std::uint8_t>(cells.integer(16)),
  };
  // One check after all the reads; until it passes, the values in stats must not be used.
  if (cells.error()) return std::unexpected(*cells.error());
  return stats;
}

// Expects a query whose columns are input tokens, output tokens, cost and tool calls, in that
// order. The totals stay signed here; mission_usage deals with negative ones.
std::expected<MissionUsageTotals, SingleRowError> read_mission_usage_totals(
    base::Statement& statement, std::initializer_list<SqlParam> params) {
  if (auto stepped = step_single_row(statement, params); !stepped) {
    return std::unexpected(stepped.error());
  }
  RowReader cells(statement);
  MissionUsageTotals totals{.input_tokens = cells.integer(0),
                            .output_tokens = cells.integer(1),
                            .cost_usd = cells.real(2),
                            .tool_calls = cells.integer(3)};
  if (cells.error()) return column_error(*cells.error());
  return totals;
}

// Reads the single real number in the first column of the query's row.
std::expected<double, SingleRowError> read_mission_eco_savings(
    base::Statement& statement, std::initializer_list<SqlParam> params) {
  if (auto stepped = step_single_row(statement, params); !stepped) {
    return std::unexpected(stepped.error());
  }
  auto saved = cell_real(statement, 0);
  if (!saved) return column_error(saved.error());
  return *saved;
}

MemoryResult<MissionUsage> MissionStatsStore::mission_usage(std::string_view agent_id,
                                                            std::string_view mission_id,
                                                            std::string_view from,
                                                            std::string_view to) const {
  VELMIROS_TRY(auto db, connection());
  // SUM over no rows is NULL, so COALESCE turns an empty window into zeros that can be read as
  // numbers. julianday compares moments, not text, so timestamps with different offsets compare
  // correctly; BETWEEN includes both ends. A timestamp that julianday cannot read becomes NULL and
  // its row is left out.
  auto totals_statement = db->prepare(
      "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
      "COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(tool_calls), 0) FROM usage_events "
      "WHERE mission_id = ?1 AND julianday(timestamp) BETWEEN julianday(?2) AND julianday(?3)");
  if (!totals_statement) return std::unexpected(sqlite_failure(totals_statement.error()));
  auto totals = read_mission_usage_totals(*totals_statement, {mission_id, from, to});
  if (!totals) return std::unexpected(MemoryError::memory(totals.error().message));
  // A negative total becomes 0; a plain cast would turn -5 into a huge unsigned number.
  auto non_negative = [](std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); };
  MissionUsage usage{non_negative(totals->input_tokens), non_negative(totals->output_tokens),
                     totals->cost_usd, non_negative(totals->tool_calls), 0.0};
  // These events are matched by agent and window, not by mission, so two missions of one agent
  // with overlapping windows both count the events in the overlap.
  auto eco_statement = db->prepare(
      "SELECT COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), 0.0) FROM "
      "eco_compression_events WHERE agent_id = ?1 AND julianday(timestamp) BETWEEN "
      "julianday(?2) AND julianday(?3)");
  // Savings are optional: if preparing or reading fails, eco_saved_usd stays 0.0 and the usage
  // totals are still returned.
  if (eco_statement) {
    if (auto saved = read_mission_eco_savings(*eco_statement, {agent_id, from, to})) {
      usage.eco_saved_usd = *saved;
    }
  }
  return usage;
}

// A pool failure is reported through MemoryError::internal, whereas failures of SQLite statements
// go through MemoryError::memory.
MemoryResult<PooledConnection> MissionStatsStore::connection() const {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(MemoryError::internal(connection.error().message));
  return std::move(*connection);
}

MemoryResult<void> MissionStatsStore::record_mission_stats(const MissionStats& stats) const {
  VELMIROS_TRY(auto db, connection());
  // An empty optional is bound as NULL; a set one is widened to the 64-bit integer SQLite stores.
  auto optional_int = [](const auto& value) {
    return value ? std::optional<std::int64_t>(*value) : std::optional<std::int64_t>();
  };
  // Recording the same mission and agent again replaces every column outside the key; nothing is
  // added to the old numbers, so the caller passes full totals. Unsigned counts are stored by
  // their bits: the largest 64-bit value is stored as -1, and read_mission_stats_row turns it
  // back.
  auto done = execute(
      db.db(),
      fmt::format(
          "INSERT INTO mission_stats ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
          "?12, ?13, ?14, ?15, ?16, ?17)\n"
          "             ON CONFLICT(mission_id, agent_id) DO UPDATE SET state = excluded.state, "
          "started_at = excluded.started_at, ended_at = excluded.ended_at, input_tokens = "
          "excluded.input_tokens, output_tokens = excluded.output_tokens, cost_usd = "
          "excluded.cost_usd, tool_calls = excluded.tool_calls, eco_saved_usd = "
          "excluded.eco_saved_usd, duration_sec = excluded.duration_sec, expected_tool_calls = "
          "excluded.expected_tool_calls, effort_pct = excluded.effort_pct, features_shipped = "
          "excluded.features_shipped, assertions_passed = excluded.assertions_passed, clean_run "
          "= excluded.clean_run, outcome_pct = excluded.outcome_pct",
          kStatsColumns),
      {stats.mission_id, stats.agent_id, stats.state, stats.started_at, stats.ended_at,
       static_cast<std::int64_t>(stats.input_tokens),
       static_cast<std::int64_t>(stats.output_tokens), stats.cost_usd,
       static_cast<std::int64_t>(stats.tool_calls), stats.eco_saved_usd,
       static_cast<std::int64_t>(stats.duration_sec), optional_int(stats.expected_tool_calls),
       optional_int(stats.effort_pct), stats.features_shipped, stats.assertions_passed,
       stats.clean_run ? 1 : 0, stats.outcome_pct});
  if (!done) return std::unexpected(done.error());
  return {};
}

MemoryResult<std::optional<MissionStats>> MissionStatsStore::get_mission_stats(
    std::string_view mission_id, std::string_view agent_id) const {
  VELMIROS_TRY(auto db, connection());
  auto statement = db->prepare(fmt::format(
      "SELECT {} FROM mission_stats WHERE mission_id = ?1 AND agent_id = ?2", kStatsColumns));
  if (!statement) return std::unexpected(sqlite_failure(statement.error()));
  auto stepped = step_single_row(*statement, {mission_id, agent_id});
  if (!stepped) {
    // No row means nothing was recorded for this pair, which is an empty result and not an error.
    if (stepped.error().kind == SingleRowError::Kind::NoRows) {
      return std::optional<MissionStats>();
    }
    return std::unexpected(MemoryError::memory(stepped.error().message));
  }
  // Works because step_single_row left the statement on the row.
  VELMIROS_TRY(auto stats, read_mission_stats_row(*statement));
  return std::optional<MissionStats>(std::move(stats));
}

// Adds up all the agent's rows, whatever their state; the state only decides the completed and
// cancelled counts. An agent with no rows gets a career without badges.
MemoryResult<MissionCareer> MissionStatsStore::get_mission_career(std::string_view agent_id) const {
  VELMIROS_TRY(auto db, connection());
  auto statement = prepare_bound(db.db(),
                                 "SELECT state, features_shipped, input_tokens, output_tokens, "
                                 "cost_usd, eco_saved_usd, tool_calls, clean_run FROM "
                                 "mission_stats WHERE agent_id = ?1",
                                 {agent_id});
  if (!statement) return std::unexpected(statement.error());
  MissionCareer career;
  bool clean = false;
  while (true) {
    auto row = next_row(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    RowReader cells(*statement);
    auto state = cells.text(0);
    auto features = cells.integer(1);
    auto input = cells.integer(2);
    auto output = cells.integer(3);
    auto cost = cells.real(4);
    auto saved = cells.real(5);
    auto tools = cells.integer(6);
    auto clean_run = cells.integer(7);
    // Checked before anything is added, so a row with an unreadable cell never enters the totals;
    // it fails the whole call.
    if (cells.error()) return std::unexpected(*cells.error());
    if (state == "completed") ++career.missions_completed;
    if (state == "cancelled") ++career.missions_cancelled;
    career.features_shipped = saturating_add(career.features_shipped, features);
    career.total_input_tokens = saturating_add(career.total_input_tokens, input);
    career.total_output_tokens = saturating_add(career.total_output_tokens, output);
    career.total_tool_calls = saturating_add(career.total_tool_calls, tools);
    career.total_cost_usd += cost;
    career.total_eco_saved_usd += saved;
    // One clean row is enough, whatever the mission's state, and later rows do not undo it.
    if (clean_run != 0) clean = true;
  }
  // Badges are worked out afresh from the rows on each call and not stored, so they can disappear
  // if a row is recorded again with lower numbers. Two missions with 4 and 6 features reach 10 and
  // earn the second badge.
  if (career.missions_completed >= 1) career.badges.push_back("first_mission");
  if (career.features_shipped >= 10) career.badges.push_back("ten_features");
  if (clean) career.badges.push_back("clean_run");
  return career;
}

MemoryResult<void> MissionStatsStore::record_mission_event(
    const base::Uuid& agent_id, const std::optional<std::string>& mission_id,
    std::string_view event_json) const {
  // Stays empty, and is stored as NULL, when no id is given or the id is only white space;
  // otherwise the trimmed id is stored, so " m1 " becomes "m1".
  std::optional<std::string> mission;
  if (mission_id) {
    if (auto trimmed = text::trim_white_space(*mission_id); !trimmed.empty()) {
      mission = std::string(trimmed);
    }
  }
  VELMIROS_TRY(auto db, connection());
  // Each call adds a new row. The event text is stored as given, without being parsed, and the
  // time is in whole Unix seconds.
  auto done = execute(db.db(),
                      "INSERT INTO mission_events (agent_id, mission_id, event_json, created_at)\n"
                      "         VALUES (?1, ?2, ?3, ?4)",
                      {base::to_string(agent_id), mission, event_json, base::now_unix_seconds()});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace velmiros::memory
