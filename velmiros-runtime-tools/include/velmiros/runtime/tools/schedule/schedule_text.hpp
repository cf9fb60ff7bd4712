// Schedules written the way a person says them ("every 5 minutes", "daily at 9am", "weekdays at
// 6:30pm") or as five-field cron expressions, read into the cron expression the scheduler
// stores; and descriptions turned into job names.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmiros/runtime/tools/tool_error.hpp"

namespace velmiros::runtime::tools {

struct TimeOfDay {
  unsigned hour = 0;
  unsigned minute = 0;
};

// "9am", "12pm", "6 PM", "21:45", "7", "6:30pm"; an error text otherwise.
std::expected<TimeOfDay, ToolError> parse_time_of_day(std::string_view text);

// The cron expression of the schedule text, or an error text that says what may be written. An
// every-N phrase is taken only where a cron step repeats at that interval all day long (N
// dividing 60 minutes or 24 hours).
std::expected<std::string, ToolError> parse_schedule_text(std::string_view text);

// Letters, digits, "-" and "_" kept, everything else "_", runs of spaces turned into one "-";
// at most 120 bytes, "scheduled-job" when nothing is left.
std::string sanitize_job_name(std::string_view description);

// The IANA name of the zone this machine's local time is read in ("Europe/Berlin"); "UTC" when
// it cannot be told.
std::string local_time_zone_name();

}  // namespace velmiros::runtime::tools
