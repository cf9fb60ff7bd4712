// Mission statistics and events: one roll-up row per mission and agent, an agent's career
// summary folded from its rows, the single-row totals of the mission usage roll-up, and the
// append-only mission event trail. Failures are plain texts: the pool's or SQLite's.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/db/sql.hpp"

namespace velmiros::memory {

struct MissionStats {
  std::string mission_id;
  std::string agent_id;
  std::string state;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::uint64_t tool_calls = 0;
  double eco_saved_usd = 0.0;
  std::uint64_t duration_sec = 0;
  std::optional<std::uint32_t> expected_tool_calls;
  std::optional<std::uint8_t> effort_pct;
  std::uint32_t features_shipped = 0;
  std::uint32_t assertions_passed = 0;
  bool clean_run = false;
  std::uint8_t outcome_pct = 0;
  bool operator==(const MissionStats&) const = default;
};

struct MissionCareer {
  std::uint64_t missions_completed = 0;
  std::uint64_t missions_cancelled = 0;
  std::uint64_t features_shipped = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double total_cost_usd = 0.0;
  double total_eco_saved_usd = 0.0;
  std::uint64_t total_tool_calls = 0;
  std::vector<std::string> badges;  // "first_mission", "ten_features", "clean_run"
};

// The career as the API shows it: its fields as members, in order.
nlohmann::ordered_json mission_career_json(const MissionCareer& career);

struct MissionUsageTotals {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t tool_calls = 0;
};

// What the usage rows of one mission add up to in a time window; the eco savings are the whole
// agent's in that window.
struct MissionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::uint64_t tool_calls = 0;
  double eco_saved_usd = 0.0;
};

// Why a single-row read gave no values.
struct SingleRowError {
  enum class Kind { NoRows, ParameterCount, Sqlite };
  Kind kind = Kind::Sqlite;
  std::string message;
};

// Maps one row of the 17-column statistics SELECT; the error names the first bad column.
MemoryResult<MissionStats> read_mission_stats_row(const base::Statement& row);
// Bind the values to ?1, ?2, ... (their number must match the statement's), step once and read
// (integer, integer, float, integer), respectively one float.
std::expected<MissionUsageTotals, SingleRowError> read_mission_usage_totals(
    base::Statement& statement, std::initializer_list<SqlParam> params);
std::expected<double, SingleRowError> read_mission_eco_savings(
    base::Statement& statement, std::initializer_list<SqlParam> params);

class MissionStatsStore {
 public:
  explicit MissionStatsStore(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // Each operation fails with an Internal error when no connection is free within the pool's
  // time-out, and with a Memory error when a statement fails or a cell cannot be read.
  // Inserts the row of (mission_id, agent_id) or replaces every other column of it.
  MemoryResult<void> record_mission_stats(const MissionStats& stats) const;
  MemoryResult<std::optional<MissionStats>> get_mission_stats(std::string_view mission_id,
                                                              std::string_view agent_id) const;
  MemoryResult<MissionCareer> get_mission_career(std::string_view agent_id) const;
  // The usage rows carrying `mission_id` and the agent's compression savings between the two
  // RFC 3339 instants, both ends included. The stored times are compared as instants, so a
  // row written with another offset or fraction length is counted by when it happened. A
  // failed savings read counts as no savings.
  MemoryResult<MissionUsage> mission_usage(std::string_view agent_id, std::string_view mission_id,
                                           std::string_view from, std::string_view to) const;
  // Appends one event; a blank mission id is stored as NULL, others without surrounding blanks.
  MemoryResult<void> record_mission_event(const base::Uuid& agent_id,
                                          const std::optional<std::string>& mission_id,
                                          std::string_view event_json) const;

 private:
  MemoryResult<PooledConnection> connection() const;

  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace velmiros::memory
