// The daemon's analytics files in the home folder: the last day each daily report handled, the
// installation's anonymous id, and the lifecycle counters the product report carries.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/files/io_error.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::api {

inline constexpr std::string_view kEcoDailyStateFile = "product_analytics_eco_daily_daemon.json";
inline constexpr std::string_view kGraphMemoryDailyStateFile =
    "product_analytics_graph_memory_daily_daemon.json";
inline constexpr std::string_view kProductDailyStateFile =
    "product_analytics_product_daily_daemon.json";
inline constexpr std::string_view kDistinctIdFile = "product_analytics_daemon_distinct_id.json";

// The eco and graph-memory reports' state: the UTC day ("%Y-%m-%d") last reported.
struct DailyState {
  std::optional<std::string> last_processed_utc_day;
  bool operator==(const DailyState&) const = default;
};
VELMIROS_RECORD(DailyState, last_processed_utc_day)

// The product report's state.
struct ProductDailyState {
  std::optional<std::string> last_sent_utc_day;
  bool operator==(const ProductDailyState&) const = default;
};
VELMIROS_RECORD(ProductDailyState, last_sent_utc_day)

// A missing, unreadable or malformed file reads as the state without a day.
DailyState load_eco_daily_state(const std::filesystem::path& path);
DailyState load_graph_memory_daily_state(const std::filesystem::path& path);
ProductDailyState load_product_daily_state(const std::filesystem::path& path);
// Pretty-printed with two spaces, the day written as null when there is none; the folder is
// created first and the file replaced whole.
std::expected<void, base::IoError> save_daily_state(const std::filesystem::path& path,
                                                    const DailyState& state);
std::expected<void, base::IoError> save_product_daily_state(const std::filesystem::path& path,
                                                            const ProductDailyState& state);

// The id stored in `<folder>/product_analytics_daemon_distinct_id.json` (trimmed); without a
// usable one, `preferred` or a fresh version-4 UUID is stored there first. Callers in one
// process are served one at a time, so concurrent first calls all get the same id.
std::expected<std::string, base::IoError> daemon_distinct_id(
    const std::filesystem::path& folder, std::optional<std::string> preferred = std::nullopt);

// {"total_clean_shutdowns_recorded", "total_daemon_boots", "total_unclean_boots"} from
// `product_telemetry/daemon_lifecycle.json`, each capped at 1,000,000; zeros without a usable
// file.
nlohmann::json daemon_lifecycle_counters(const std::filesystem::path& home);

}  // namespace velmiros::api
