// The desktop's own analytics files in its application data folder: the user's choice
// (`desktop_telemetry_prefs.json`), the first-open send state, the last day of each daily
// report and the version last reported. A missing or damaged file reads as no record.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/files/io_error.hpp"
#include "velmiros/desktop/desktop_error.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::desktop {

struct TelemetryPrefs {
  bool opt_out = false;
  bool consent_instant = false;
  bool operator==(const TelemetryPrefs&) const = default;
};
VELMIROS_RECORD(TelemetryPrefs, opt_out, consent_instant)

struct SendState {
  std::optional<std::string> distinct_id;
  bool first_open_sent = false;
  bool operator==(const SendState&) const = default;
};
VELMIROS_RECORD(SendState, distinct_id, first_open_sent)

struct EcoDailyState {
  std::optional<std::string> last_processed_utc_day;
  bool operator==(const EcoDailyState&) const = default;
};
VELMIROS_RECORD(EcoDailyState, last_processed_utc_day)

struct DesktopProductDailyState {
  std::optional<std::string> last_sent_utc_day;
  bool operator==(const DesktopProductDailyState&) const = default;
};
VELMIROS_RECORD(DesktopProductDailyState, last_sent_utc_day)

inline constexpr std::string_view kTelemetryPrefsFile = "desktop_telemetry_prefs.json";
inline constexpr std::string_view kSendStateFile = "product_analytics_state.json";
inline constexpr std::string_view kEcoDailyFile = "product_analytics_eco_daily.json";
inline constexpr std::string_view kProductDailyFile =
    "product_analytics_desktop_product_daily.json";
inline constexpr std::string_view kLastVersionFile = "product_analytics_desktop_last_version.txt";

// Each file's path in the application data folder; an error text when the folder is not known.
using AnalyticsPath = std::expected<std::filesystem::path, DesktopError>;
AnalyticsPath telemetry_prefs_path(const std::filesystem::path& app_data_dir);
AnalyticsPath send_state_path(const std::filesystem::path& app_data_dir);
AnalyticsPath eco_daily_state_path(const std::filesystem::path& app_data_dir);
AnalyticsPath product_daily_state_path(const std::filesystem::path& app_data_dir);
AnalyticsPath last_version_path(const std::filesystem::path& app_data_dir);

std::optional<TelemetryPrefs> load_telemetry_prefs(const std::filesystem::path& path);
std::optional<SendState> load_send_state(const std::filesystem::path& path);
std::optional<EcoDailyState> load_eco_daily_state(const std::filesystem::path& path);
std::optional<DesktopProductDailyState> load_product_daily_state(const std::filesystem::path& path);
// The stored text trimmed; none when it is missing, not UTF-8 or blank.
std::optional<std::string> read_last_version(const std::filesystem::path& path);

// Each written whole (two-space indentation, every key present, null for an absent text), its
// folder created first.
std::expected<void, base::IoError> save_telemetry_prefs(const std::filesystem::path& path,
                                                        const TelemetryPrefs& prefs);
std::expected<void, base::IoError> save_send_state(const std::filesystem::path& path,
                                                   const SendState& state);
std::expected<void, base::IoError> save_eco_daily_state(const std::filesystem::path& path,
                                                        const EcoDailyState& state);
std::expected<void, base::IoError> save_product_daily_state(const std::filesystem::path& path,
                                                            const DesktopProductDailyState& state);
std::expected<void, base::IoError> write_last_version(const std::filesystem::path& path,
                                                      std::string_view version);

// The queries of the senders: false when the folder is unknown or the file gives no record.
bool user_opted_out(const std::filesystem::path& app_data_dir);
bool instant_consent_given(const std::filesystem::path& app_data_dir);
bool first_open_already_sent(const std::filesystem::path& app_data_dir);

// The page's analytics choice: `opt_out` as asked, `consent_instant` once true stays true (set
// when the choice comes from the setup wizard). The home's analytics switch follows it, so
// that the daemon's reports and the desktop's send only once the user said yes.
std::expected<void, DesktopError> set_desktop_product_analytics_prefs(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& home, bool opt_out,
    bool from_wizard);

}  // namespace velmiros::desktop
