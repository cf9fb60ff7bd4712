// When an agent acts and how much it may consume: its schedule mode, its priority, its resource
// quota and the settings of autonomous operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// When the agent runs without being messaged. Written as the string "reactive" or as a table
// with one entry naming the mode, whose value holds the mode's one field:
//   schedule = "reactive"
//   [schedule.periodic]
//   cron = "every 5m"
struct ScheduleMode {
  // Runs only when it is sent a message.
  struct Reactive {
    bool operator==(const Reactive&) const = default;
  };
  // Runs on a fixed period, "every <n><s|m|h|d>".
  struct Periodic {
    std::string cron;
    bool operator==(const Periodic&) const = default;
  };
  // Runs when one of the trigger conditions fires.
  struct Proactive {
    std::vector<std::string> conditions;
    bool operator==(const Proactive&) const = default;
  };
  // Prompts itself in a loop.
  struct Continuous {
    std::uint64_t check_interval_secs = 60;
    bool operator==(const Continuous&) const = default;
  };

  std::variant<Reactive, Periodic, Proactive, Continuous> value;

  bool operator==(const ScheduleMode&) const = default;
};
VELMIROS_RECORD(ScheduleMode::Periodic, cron)
VELMIROS_RECORD(ScheduleMode::Proactive, conditions)
VELMIROS_RECORD(ScheduleMode::Continuous, check_interval_secs)
inline RecordRules velmiros_record_rules(const ScheduleMode::Periodic*) {
  return {.required = {"cron"}, .kind = "struct variant"};
}
inline RecordRules velmiros_record_rules(const ScheduleMode::Proactive*) {
  return {.required = {"conditions"}, .kind = "struct variant"};
}
inline RecordRules velmiros_record_rules(const ScheduleMode::Continuous*) {
  return {.kind = "struct variant"};
}

template <>
struct ValueCodec<ScheduleMode> {
  static std::expected<ScheduleMode, ReadError> read(const Value& v, const ReadOptions& o);
  static Value write(const ScheduleMode& mode, const WriteOptions& o);
};

enum class Priority : std::uint8_t { Low, Normal, High, Critical };
template <>
struct EnumTraits<Priority> {
  static constexpr std::string_view name = "Priority";
  static constexpr std::array<EnumEntry<Priority>, 4> entries{{{Priority::Low, "Low"},
                                                               {Priority::Normal, "Normal"},
                                                               {Priority::High, "High"},
                                                               {Priority::Critical, "Critical"}}};
};

// Resource and cost limits of one agent. In the token, cost, child-agent and spawn-depth keys
// 0 means no limit.
struct ResourceQuota {
  std::uint64_t max_memory_bytes = 268435456;  // 256 MiB
  std::uint64_t max_cpu_time_ms = 30000;
  std::uint32_t max_tool_calls_per_minute = 60;
  std::uint64_t max_llm_tokens_per_hour = 0;
  std::uint64_t max_network_bytes_per_hour = 104857600;  // 100 MiB
  double max_cost_per_hour_usd = 0.0;
  double max_cost_per_day_usd = 0.0;
  double max_cost_per_month_usd = 0.0;
  std::uint32_t max_subagents = 0;
  std::uint32_t max_spawn_depth = 0;

  bool operator==(const ResourceQuota&) const = default;
};
VELMIROS_RECORD(ResourceQuota, max_memory_bytes, max_cpu_time_ms, max_tool_calls_per_minute,
                max_llm_tokens_per_hour, max_network_bytes_per_hour, max_cost_per_hour_usd,
                max_cost_per_day_usd, max_cost_per_month_usd, max_subagents, max_spawn_depth)
VELMIROS_RECORD_CODEC(ResourceQuota)

struct AutonomousConfig {
  // A range of times of day in UTC, "22:00-07:00"; see quiet_hours_cover.
  std::optional<std::string> quiet_hours;
  std::uint32_t max_iterations = 80;
  std::uint32_t max_restarts = 10;
  std::uint64_t heartbeat_interval_secs = 30;
  std::optional<std::string> heartbeat_channel;

  bool operator==(const AutonomousConfig&) const = default;
};
VELMIROS_RECORD(AutonomousConfig, quiet_hours, max_iterations, max_restarts,
                heartbeat_interval_secs, heartbeat_channel)
VELMIROS_RECORD_CODEC(AutonomousConfig)

// Whether a time of day (minutes since midnight UTC) lies in a quiet-hours range "HH:MM-HH:MM".
// The range includes its start and excludes its end and runs past midnight when the end is
// earlier than the start; a start equal to the end covers nothing, and so does any text of
// another form.
bool quiet_hours_cover(std::string_view quiet_hours, std::uint32_t minute_of_day);

}  // namespace velmiros::types
