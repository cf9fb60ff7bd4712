// The next due time of a schedule, and the cron dialect it reads.
#include "velmiros/kernel/cron/next_run.hpp"

#include <date/tz.h>

#include <charconv>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::cron");
  return instance;
}

constexpr auto kFallback = std::chrono::seconds(3600);

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<int> number(std::string_view text) {
  int value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One field into the set of its values between `low` and `high`.
std::expected<std::vector<bool>, std::string> read_field(std::string_view field, int low, int high,
                                                         std::string_view name) {
  std::vector<bool> set(static_cast<std::size_t>(high - low + 1), false);
  const auto bad = [&](std::string_view why) {
    return std::unexpected("Invalid " + std::string(name) + " field \"" + std::string(field) +
                           "\": " + std::string(why));
  };
  std::size_t start = 0;
  while (start <= field.size()) {
    const std::size_t comma = field.find(',', start);
    const std::string_view part = field.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.empty()) return bad("empty list element");
    std::string_view range = part;
    int step = 1;
    if (const auto slash = part.find('/'); slash != std::string_view::npos) {
      auto s = number(part.substr(slash + 1));
      if (!s || *s <= 0) return bad("step must be a positive number");
      step = *s;
      range = part.substr(0, slash);
    }
    int from = low, to = high;
    if (range == "*" || range == "?") {
      // every value
    } else if (const auto dash = range.find('-'); dash != std::string_view::npos) {
      auto a = number(range.substr(0, dash));
      auto b = number(range.substr(dash + 1));
      if (!a || !b) return bad("range bounds must be numbers");
      from = *a;
      to = *b;
      if (from > to) return bad("range start is after its end");
    } else {
      auto a = number(range);
      if (!a) return bad("not a number");
      from = *a;
      // "5/15" runs from 5 to the end of the field.
      to = part.find('/') != std::string_view::npos ? high : *a;
    }
    // Both ends are checked: a step that starts past the field ("99/1") would otherwise leave
    // the field without a value, and the expression without any time at all.
    if (from < low || from > high || to < low || to > high) {
      return bad("values must lie between " + std::to_string(low) + " and " + std::to_string(high));
    }
    for (int v = from; v <= to; v += step) set[static_cast<std::size_t>(v - low)] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

template <class Bits>
Bits to_bits(const std::vector<bool>& set, int low) {
  Bits bits = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i]) bits |= Bits{1} << (static_cast<int>(i) + low);
  }
  return bits;
}

template <class Bits>
bool has(Bits bits, int value) {
  return (bits >> value) & 1;
}

CronError invalid(std::string message) {
  return CronError::of(CronErrorKind::InvalidInput, std::move(message));
}

}  // namespace

std::expected<CronExpression, CronError> CronExpression::parse(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields.size() != 6 && fields.size() != 7) {
    return std::unexpected(invalid("expected 6 or 7 fields, got " + std::to_string(fields.size())));
  }
  CronExpression e;
  auto seconds = read_field(fields[0], 0, 59, "seconds");
  if (!seconds) return std::unexpected(invalid(std::move(seconds.error())));
  auto minutes = read_field(fields[1], 0, 59, "minutes");
  if (!minutes) return std::unexpected(invalid(std::move(minutes.error())));
  auto hours = read_field(fields[2], 0, 23, "hours");
  if (!hours) return std::unexpected(invalid(std::move(hours.error())));
  auto days = read_field(fields[3], 1, 31, "day of month");
  if (!days) return std::unexpected(invalid(std::move(days.error())));
  auto months = read_field(fields[4], 1, 12, "month");
  if (!months) return std::unexpected(invalid(std::move(months.error())));
  // 0 and 7 are both Sunday, as in the five-field expressions the schedule texts produce.
  auto weekdays = read_field(fields[5], 0, 7, "day of week");
  if (!weekdays) return std::unexpected(invalid(std::move(weekdays.error())));
  if (weekdays->back()) weekdays->front() = true;
  weekdays->pop_back();
  auto years = fields.size() == 7 ? read_field(fields[6], kFirstYear, kLastYear, "year")
                                  : read_field("*", kFirstYear, kLastYear, "year");
  if (!years) return std::unexpected(invalid(std::move(years.error())));
  e.seconds_ = to_bits<std::uint64_t>(*seconds, 0);
  e.minutes_ = to_bits<std::uint64_t>(*minutes, 0);
  e.hours_ = to_bits<std::uint32_t>(*hours, 0);
  e.days_ = to_bits<std::uint32_t>(*days, 1);
  e.months_ = to_bits<std::uint16_t>(*months, 1);
  e.weekdays_ = to_bits<std::uint8_t>(*weekdays, 0);
  e.years_ = std::move(*years);
  return e;
}

std::optional<base::TimePoint> CronExpression::next_after(base::TimePoint after,
                                                          const date::time_zone* zone) const {
  using namespace std::chrono;
  const auto after_secs = floor<seconds>(after);
  // Local wall-clock time of `after` in the zone.
  const date::local_seconds local_now =
      zone ? zone->to_local(after_secs) : date::local_seconds{after_secs.time_since_epoch()};
  const auto local_day = floor<date::days>(local_now);
  const date::year_month_day start{local_day};
  const int now_hour = static_cast<int>(duration_cast<hours>(local_now - local_day).count());

  // A local time as an instant: a time the zone skips has none, and a time it repeats counts
  // once, at its first occurrence, so that a daily job does not run twice that night.
  const auto instant = [&](date::local_seconds local) -> std::optional<sys_seconds> {
    if (!zone) return sys_seconds{local.time_since_epoch()};
    const auto info = zone->get_info(local);
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    return sys_seconds{local.time_since_epoch()} - info.first.offset;
  };

  // Every field holds at least one value (the parser sees to it), so the walk ends on the first
  // day that the date fields admit; a date that never comes (the 31st of February) costs one
  // pass over the days up to kLastYear, never one over their seconds.
  for (int y = static_cast<int>(start.year()); y <= kLastYear; ++y) {
    if (y < kFirstYear || !years_[static_cast<std::size_t>(y - kFirstYear)]) continue;
    const bool first_year = y == static_cast<int>(start.year());
    for (int m = first_year ? static_cast<int>(static_cast<unsigned>(start.month())) : 1; m <= 12;
         ++m) {
      if (!has(months_, m)) continue;
      const bool first_month =
          first_year && m == static_cast<int>(static_cast<unsigned>(start.month()));
      const auto last = date::year_month_day_last{
          date::year{y}, date::month_day_last{date::month(static_cast<unsigned>(m))}};
      const int month_days = static_cast<int>(static_cast<unsigned>(last.day()));
      for (int d = first_month ? static_cast<int>(static_cast<unsigned>(start.day())) : 1;
           d <= month_days; ++d) {
        if (!has(days_, d)) continue;
        const date::year_month_day ymd{date::year{y}, date::month(static_cast<unsigned>(m)),
                                       date::day(static_cast<unsigned>(d))};
        const date::local_days day{ymd};
        const int weekday = static_cast<int>(date::weekday{day}.c_encoding());  // 0 = Sunday
        if (!has(weekdays_, weekday)) continue;
        const bool first_day = day == local_day;
        for (int h = 0; h < 24; ++h) {
          if (!has(hours_, h)) continue;
          // Hours well before the present cannot lie after it, whatever the zone's offsets.
          if (first_day && h < now_hour - 3) continue;
          for (int mi = 0; mi < 60; ++mi) {
            if (!has(minutes_, mi)) continue;
            for (int s = 0; s < 60; ++s) {
              if (!has(seconds_, s)) continue;
              const date::local_seconds local = day + hours(h) + minutes(mi) + seconds(s);
              if (const auto at = instant(local); at && *at > after) return base::TimePoint(*at);
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

std::expected<CronExpression, CronError> parse_schedule_expression(std::string_view expr) {
  const std::string_view trimmed = trim_space(expr);
  const std::size_t count = split_fields(trimmed).size();
  if (count == 5) return CronExpression::parse("0 " + std::string(trimmed) + " *");
  if (count == 6) return CronExpression::parse(std::string(trimmed) + " *");
  return CronExpression::parse(expr);
}

base::TimePoint compute_next_run(const types::CronSchedule& schedule, base::TimePoint now) {
  if (const auto* at = std::get_if<types::CronSchedule::At>(&schedule.value)) return at->at;
  if (const auto* every = std::get_if<types::CronSchedule::Every>(&schedule.value)) {
    // Beyond about 292 years a duration of seconds cannot be formed; such an interval is
    // treated like an unusable schedule.
    constexpr std::uint64_t kMaxSecs = 9'223'372'036ull;
    if (every->every_secs > kMaxSecs) return now + kFallback;
    return now + std::chrono::seconds(static_cast<std::int64_t>(every->every_secs));
  }
  const auto& cron = std::get<types::CronSchedule::Cron>(schedule.value);
  auto expression = parse_schedule_expression(cron.expr);
  if (!expression) {
    logger().warn("Failed to parse cron expression '" + cron.expr +
                  "': " + expression.error().text());
    return now + kFallback;
  }
  const date::time_zone* zone = nullptr;
  if (cron.tz && !cron.tz->empty() && *cron.tz != "UTC") {
    try {
      zone = date::locate_zone(*cron.tz);
    } catch (const std::exception&) {
      logger().warn("Invalid timezone '" + *cron.tz + "' in cron job, falling back to UTC");
      zone = nullptr;
    }
  }
  auto next = expression->next_after(now, zone);
  return next ? *next : now + kFallback;
}

}  // namespace velmiros::kernel
