// The daily report tick and its timer loop.
#include "velmiros/api/analytics/daily_report.hpp"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/api/analytics/analytics_switches.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

// Drives a once-a-day analytics report: a periodic loop wakes a tick, and the tick checks the
// switches, the key, the live kernel and the stored day before it gathers properties and posts
// them. The state file links one tick to the next. Its day is written only after PostHog has
// accepted the main event, so a tick that fails earlier leaves it as it was and a later tick of
// the same UTC day tries again. What differs between reports comes in through DailyReport, as
// callbacks, names and a timeout.
const base::Logger& logger() {
  static const base::Logger logger("velmiros_api");
  return logger;
}

std::string prefixed(const DailyReport& report, std::string_view text) {
  return std::string(report.log_prefix) + ": " + std::string(text);
}

// The switches in their order; any one off ends the tick without a line.
bool switched_on(const DailyReport& report, const std::filesystem::path& home) {
  if (is_embedded_desktop() || product_analytics_env_off()) return false;
  if (!analytics_enabled_by_user(home)) return false;
  // The callback is optional; a report that leaves it unset is not switched off here.
  if (report.report_off && report.report_off()) return false;
  for (std::string_view name : report.server_switches) {
    if (!env_flag_default_on(name)) return false;
  }
  return true;
}

std::optional<std::string> stored_day(const DailyReport& report,
                                      const std::filesystem::path& path) {
  // Whether load_state is set picks the record format as well as the reader. store_day makes the
  // same choice, and the two must stay in step, or the day written would not be the day read back.
  if (!report.load_state) return load_product_daily_state(path).last_sent_utc_day;
  return report.load_state(path).last_processed_utc_day;
}

std::expected<void, base::IoError> store_day(const DailyReport& report,
                                             const std::filesystem::path& path,
                                             const std::string& day) {
  if (!report.load_state) return save_product_daily_state(path, {.last_sent_utc_day = day});
  return save_daily_state(path, {.last_processed_utc_day = day});
}

}  // namespace

AnalyticsClock system_analytics_clock() {
  AnalyticsClock clock;
  clock.sleep_until = [](std::chrono::steady_clock::time_point until, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up goes back to waiting and only the
    // deadline or a stop request ends the wait. The mutex guards no data; the wait just needs a
    // lock to release.
    wake.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  };
  return clock;
}

nlohmann::json daemon_common_properties(std::string_view distinct_id, std::string_view day) {
  return {{"distinct_id", distinct_id},
          {"$lib", "velmiros-daemon"},
          {"deployment_surface", "standalone_daemon"},
          {"reporting_cadence", "daily"},
          {"reporting_utc_day", day},
          {"os", analytics_os_name()}};
}

void run_daily_tick(const DailyReport& report, const AppState& state, const AnalyticsClock& clock) {
  const types::KernelConfig& config = *state.kernel->config;
  if (!switched_on(report, config.home_dir)) return;
  auto key = posthog_key();
  if (!key) {
    logger().debug(prefixed(report, "no VELMIROS_POSTHOG_KEY / VESK_POSTHOG_KEY"));
    return;
  }
  // The locked pointer is held until the tick returns, because the inputs refer to the kernel it
  // owns.
  auto kernel = state.kernel->core.lock();
  if (!kernel) return;
  // The day is read from the clock once, so the check against the stored day, the payload and the
  // saved day agree even when midnight UTC passes during the tick.
  DailyReportInputs inputs{.state = state,
                           .kernel = *kernel,
                           .home = config.home_dir,
                           .day = utc_day_string(clock.utc_now()),
                           .clock = clock};
  const auto state_path = inputs.home / report.state_file;
  // This tests equality, not order: any other stored day, or none at all, lets the tick go on.
  if (stored_day(report, state_path) == inputs.day) return;

  // A report that gathers nothing ends the tick without a line and without storing the day, so the
  // next tick gathers again.
  auto own = report.gather(inputs);
  if (!own) return;
  auto distinct = daemon_distinct_id(inputs.home);
  if (!distinct) {
    logger().warn(prefixed(report, "distinct_id: " + distinct.error().text()));
    return;
  }
  const CaptureTarget target{.key = *key, .base_url = posthog_host(), .timeout = report.timeout};
  nlohmann::json properties = std::move(*own);
  // The common properties go in last, so on an equal name they replace what the report gathered.
  properties.update(daemon_common_properties(*distinct, inputs.day));
  auto status = send_capture(target, report.event, properties);
  if (!status) {
    logger().warn(prefixed(report, "request failed: " + status.error().message));
    return;
  }
  if (!capture_accepted(*status)) {
    logger().warn(prefixed(report, "PostHog HTTP " + base::http_status_text(*status)));
    return;
  }
  // Follow-ups return nothing, so their failures cannot hold back the save. If the save itself
  // fails, the old day stays in the file and the next tick can send the main event again.
  if (report.follow_ups) report.follow_ups(inputs, target, *distinct);
  if (auto saved = store_day(report, state_path, inputs.day); !saved) {
    logger().warn(prefixed(report, std::string(report.save_failure) + saved.error().text()));
  }
}

void run_periodic(const AnalyticsClock& clock, std::stop_token stop,
                  std::chrono::steady_clock::duration period, const std::function<bool()>& tick) {
  // Each deadline is the one before plus a period, so deadlines that passed during a long tick
  // come at once instead of being skipped.
  auto deadline = clock.monotonic_now();
  for (;;) {
    // The first tick comes one whole period after the start. With a period of 60 minutes, a tick
    // that runs from minute 60 to 210 has passed the deadlines 120 and 180; both ticks follow at
    // once, and the next wait is for 240.
    deadline += period;
    if (!clock.sleep_until(deadline, stop)) return;
    if (!tick()) return;
  }
}

void run_daily_report_loop(const DailyReport& report, std::weak_ptr<const AppState> state,
                           const AnalyticsClock& clock, std::stop_token stop) {
  run_periodic(clock, stop, kDailyReportPeriod, [&] {
    // The state is locked for one tick at a time, so the sleeping loop does not keep it alive;
    // once it is gone, false ends the loop.
    auto held = state.lock();
    if (!held) return false;
    run_daily_tick(report, *held, clock);
    return true;
  });
}

}  // namespace velmiros::api
