// The skeleton the daemon's daily analytics reports share: a 12-hour timer, and a tick that
// reads the switches, the key, the reporting day and the report's state file, gathers the
// report's data, sends it, and records the day only once the service has accepted it.
//
//   DailyReport eco = eco_daily_report();
//   run_daily_tick(eco, state, clock);   // one tick; run_daily_report_loop repeats it
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/api/analytics/capture_request.hpp"
#include "velmiros/base/time.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api {

struct AppState;

// The clocks and the wait of the reports; tests put a clock of their own in.
struct AnalyticsClock {
  std::function<base::TimePoint()> utc_now = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  // Waits until the instant; false when a stop was requested first.
  std::function<bool(std::chrono::steady_clock::time_point, std::stop_token)> sleep_until;
};
// The system clocks and a wait that a stop request ends.
AnalyticsClock system_analytics_clock();

inline constexpr std::chrono::seconds kDailyReportPeriod{43'200};

// What a tick that got past its switches, key and state hands the report.
struct DailyReportInputs {
  const AppState& state;
  kernel::Kernel& kernel;
  std::filesystem::path home;
  std::string day;  // the reporting day, taken once per tick
  const AnalyticsClock& clock;
};

struct DailyReport {
  std::string_view log_prefix;     // "eco daily daemon"
  bool (*report_off)() = nullptr;  // the report's own switch
  std::vector<std::string_view> server_switches;
  std::string_view state_file;
  // The loader of a DailyState file; none for the product report, whose ProductDailyState
  // keeps `last_sent_utc_day` instead of `last_processed_utc_day`.
  DailyState (*load_state)(const std::filesystem::path&) = nullptr;
  std::string_view event;
  std::chrono::seconds timeout{12};
  std::string_view save_failure = "save after send: ";
  // The report's own properties, or none when there is nothing to send (the report logs a
  // failed query itself).
  std::function<std::optional<nlohmann::json>(const DailyReportInputs&)> gather;
  // Runs after the main event was accepted and before the day is recorded.
  std::function<void(const DailyReportInputs&, const CaptureTarget&,
                     const std::string& distinct_id)>
      follow_ups;
};

// One tick of the report, in the state's process. Never fails; what it meets is logged under
// the target `velmiros_api` with the report's prefix.
void run_daily_tick(const DailyReport& report, const AppState& state, const AnalyticsClock& clock);

// Runs `tick` on a periodic timer whose first expiry, at the start, is consumed at once, so the
// first tick comes one period after the start; expiries missed while a tick ran are caught up
// one after another. Ends when a stop is requested or `tick` returns false.
void run_periodic(const AnalyticsClock& clock, std::stop_token stop,
                  std::chrono::steady_clock::duration period, const std::function<bool()>& tick);

// The report's ticks every 12 hours for as long as the state lives.
void run_daily_report_loop(const DailyReport& report, std::weak_ptr<const AppState> state,
                           const AnalyticsClock& clock, std::stop_token stop);

// The properties every daemon report's main event carries.
nlohmann::json daemon_common_properties(std::string_view distinct_id, std::string_view day);

}  // namespace velmiros::api
