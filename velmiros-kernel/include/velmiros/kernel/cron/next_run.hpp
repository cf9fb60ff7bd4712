// When a schedule is next due after a given instant.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/time.hpp"
#include "velmiros/kernel/cron_error.hpp"
#include "velmiros/types/events/cron_records.hpp"

namespace date {
class time_zone;
}

namespace velmiros::kernel {

// `At`: its instant, past or not. `Every`: now plus the interval. `Cron`: the first whole second
// strictly after now whose local time in `tz` (UTC when absent, empty or "UTC") matches the
// expression (read by `parse_schedule_expression`). An expression that does not parse, or has no
// such second, gives now plus one hour; an unparseable expression and an unknown zone are logged
// as warnings. Never fails.
base::TimePoint compute_next_run(const types::CronSchedule& schedule, base::TimePoint now);

// The cron dialect on its own: six or seven fields (second, minute, hour, day of month, month,
// day of week with 0 or 7 = Sunday, 1 = Monday .. 6 = Saturday, optional year), each `*`, `?`,
// a value, a range `a-b`, a step `x/n` over either, or a comma list of these; every value, the
// start of a step included, lies within its field. A day matches only when both day fields
// match. The error names the first field that does not read.
class CronExpression {
 public:
  static constexpr int kFirstYear = 1970;
  static constexpr int kLastYear = 2199;
  static std::expected<CronExpression, CronError> parse(std::string_view text);
  // The first matching whole second strictly after `after`, evaluated in the zone (none: UTC);
  // none when the expression has no later time.
  std::optional<base::TimePoint> next_after(base::TimePoint after,
                                            const date::time_zone* zone) const;

 private:
  std::uint64_t seconds_ = 0, minutes_ = 0;
  std::uint32_t hours_ = 0, days_ = 0;
  std::uint16_t months_ = 0;
  std::uint8_t weekdays_ = 0;  // bit 0 = Sunday .. bit 6 = Saturday
  std::vector<bool> years_;    // from kFirstYear to kLastYear
};

// The expression of a `Cron` schedule as the scheduler reads it: five fields get a seconds field
// of 0 in front, five and six a year field of `*` behind; other counts are read as they are.
// The job checks use it, so that a job is stored only with an expression the scheduler can use.
std::expected<CronExpression, CronError> parse_schedule_expression(std::string_view expr);

}  // namespace velmiros::kernel
