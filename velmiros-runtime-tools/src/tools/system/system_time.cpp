// The system_time tool: the clock read once in UTC and once in local time.
#include <sys/time.h>
#include <ctime>
#include <nlohmann/json.hpp>

#include "velmiros/runtime/tools/system/system_tools.hpp"

namespace velmiros::runtime::tools {
namespace {

std::string formatted(const std::tm& parts, const char* format) {
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

// "+0100" as "+01:00".
std::string offset_text(long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long total = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", sign, total / 3600, (total / 60) % 60);
  return buffer;
}

// The fraction of a second in 3, 6 or 9 digits, the fewest that show all of it; none for 0.
std::string fraction_text(long nanos) {
  if (nanos == 0) return "";
  char buffer[48];
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%03ld", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", nanos / 1000);
  } else {
    std::snprintf(buffer, sizeof buffer, ".%09ld", nanos);
  }
  return buffer;
}

std::string rfc3339(const std::tm& parts, long nanos, long offset_seconds) {
  return formatted(parts, "%Y-%m-%dT%H:%M:%S") + fraction_text(nanos) + offset_text(offset_seconds);
}

}  // namespace

ToolResult system_time(const nlohmann::json&, const ToolContext&) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  std::tm local{};
  ::gmtime_r(&now.tv_sec, &utc);
  ::localtime_r(&now.tv_sec, &local);
  const std::string offset = offset_text(local.tm_gmtoff);
  nlohmann::json out;
  out["date"] = formatted(local, "%Y-%m-%d");
  out["day_of_week"] = formatted(local, "%A");
  out["local"] = rfc3339(local, now.tv_nsec, local.tm_gmtoff);
  out["time"] = formatted(local, "%H:%M:%S");
  out["timezone"] = offset;
  out["unix_epoch"] = static_cast<std::int64_t>(now.tv_sec);
  out["utc"] = rfc3339(utc, now.tv_nsec, 0);
  out["utc_offset"] = offset;
  return out.dump(2);
}

}  // namespace velmiros::runtime::tools
