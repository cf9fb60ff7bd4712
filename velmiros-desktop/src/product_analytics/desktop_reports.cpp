// The desktop's first-open event and its daily eco compression and product reports.
#include "velmiros/desktop/product_analytics/desktop_reports.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/api/analytics/analytics_switches.hpp"
#include "velmiros/api/analytics/capture_request.hpp"
#include "velmiros/api/analytics/daemon_reports.hpp"
#include "velmiros/api/analytics/follow_up_events.hpp"
#include "velmiros/api/analytics/product_properties.hpp"
#include "velmiros/api/analytics/value_bands.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/product_analytics/desktop_analytics_files.hpp"
#include "velmiros/desktop/product_analytics/desktop_analytics_switches.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

using Json = nlohmann::json;

// Sends the desktop's analytics: one first-open event, plus a daily compression report and a daily
// product report. DesktopAnalyticsTasks runs each sender in its own thread, the daily two only
// when there is a kernel. A sender checks the switches, the user's choice and the grace period on
// each tick, then builds its properties and posts them. Its state file is written only after the
// service accepted the event, so an unsent report stays due and progress survives a restart.
const base::Logger& logger() {
  static const base::Logger logger("velmiros_desktop");
  return logger;
}

constexpr std::chrono::seconds kFirstOpenTimeout{8};
constexpr std::chrono::seconds kDailyTimeout{12};
constexpr std::uint32_t kEcoWindowDays = 7;
// A saved cost this close to zero, in dollars, counts as no saving.
constexpr double kNoCostSaved = 1e-12;

// The user said yes (the home's switch) and did not opt out in the desktop's prefs.
bool user_allows(const DesktopAnalyticsHost& host) {
  // Both files are read on each call, so a changed choice takes effect at the next tick without a
  // restart.
  return api::analytics_enabled_by_user(host.home) && !user_opted_out(host.app_data_dir);
}

// Within the first two minutes of a sender's task nothing goes out, unless the user answered
// the analytics question in the setup wizard.
bool in_grace(const DesktopAnalyticsHost& host, std::chrono::steady_clock::time_point task_start) {
  const auto now = host.clock.monotonic_now();
  // The prefs are read only while the grace period is still running. A wizard answer saved
  // meanwhile therefore ends the wait at the next check.
  return now < task_start + kConsentGrace && !instant_consent_given(host.app_data_dir);
}

// The id kept in the send state, trimmed, offered to the install id when not blank.
std::optional<std::string> preferred_id(const std::filesystem::path& state_path) {
  auto state = load_send_state(state_path);
  if (!state || !state->distinct_id) return std::nullopt;
  std::string_view id = text::trim_white_space(*state->distinct_id);
  if (id.empty()) return std::nullopt;
  // The trimmed view points into the local state record, so it must be copied before the function
  // returns.
  return std::string(id);
}

// The status or transport error of a send, logged with the sender's prefix; true when the
// service accepted it.
bool accepted(std::string_view prefix, const std::expected<long, api::ApiOpError>& status) {
  if (!status) {
    logger().warn(std::string(prefix) + "request failed: " + status.error().message);
    return false;
  }
  if (!api::capture_accepted(*status)) {
    logger().warn(std::string(prefix) + "PostHog HTTP " + base::http_status_text(*status));
    return false;
  }
  return true;
}

// An absent or blank variable gives no value, and the caller then leaves the property out instead
// of sending an empty one.
std::optional<std::string> install_source() {
  auto value = base::process_env().get("VELMIROS_INSTALL_SOURCE");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Returns true only when the service accepted the event, since the caller marks the day as done on
// that answer. Token and cost figures leave the machine as bands, not as exact amounts.
bool post_desktop_eco_event(const DesktopAnalyticsHost& host, const std::string& distinct_id,
                            const std::string& day, std::uint64_t tokens, double cost) {
  auto key = posthog_key();
  if (!key) return false;
  const bool had_savings = tokens != 0 || std::fabs(cost) > std::numeric_limits<double>::epsilon();
  const Json properties = {{"distinct_id", distinct_id},
                           {"$lib", "velmiros-desktop"},
                           {"app_version", host.app_version},
                           {"reporting_cadence", "daily"},
                           {"measurement_window_days", kEcoWindowDays},
                           {"reporting_utc_day", day},
                           {"had_compression_savings", had_savings},
                           {"compression_tokens_saved_band", api::count_band(tokens)},
                           {"compression_cost_saved_usd_band", api::usd_band(cost)},
                           {"os", api::analytics_os_name()}};
  const api::CaptureTarget target{
      .key = *key, .base_url = posthog_host(), .timeout = kDailyTimeout};
  return accepted("eco daily: ",
                  api::send_capture(target, "velmiros_desktop_eco_compression_daily", properties));
}

}  // namespace

// Finished means that another try is not needed or would not help: already sent, switched off, no
// key or no data folder. Failed is kept for a missing install id or a refused send, which the
// calling loop may try again.
FirstOpenAttempt try_send_first_open(const DesktopAnalyticsHost& host) {
  if (product_analytics_disabled() || !user_allows(host)) return FirstOpenAttempt::Finished;
  auto key = posthog_key();
  if (!key) {
    logger().debug(
        "product analytics: no PostHog key (set VELMIROS_POSTHOG_KEY at build or runtime)");
    return FirstOpenAttempt::Finished;
  }
  auto path = send_state_path(host.app_data_dir);
  if (!path) {
    logger().warn("product analytics: state path: " + path.error().text());
    return FirstOpenAttempt::Finished;
  }
  // A missing or unreadable state file counts as never sent.
  const SendState state = load_send_state(*path).value_or(SendState{});
  if (state.first_open_sent) return FirstOpenAttempt::Finished;
  auto distinct = api::daemon_distinct_id(host.home, preferred_id(*path));
  if (!distinct) {
    logger().warn("product analytics: distinct_id: " + distinct.error().text());
    return FirstOpenAttempt::Failed;
  }
  Json properties = {{"distinct_id", *distinct},
                     {"$lib", "velmiros-desktop"},
                     {"app_version", host.app_version},
                     {"os", api::analytics_os_name()},
                     {"arch", analytics_arch_name()}};
  if (auto source = install_source()) properties["install_source"] = *source;
  const api::CaptureTarget target{
      .key = *key, .base_url = posthog_host(), .timeout = kFirstOpenTimeout};
  if (!accepted("product analytics: ",
                api::send_capture(target, "velmiros_desktop_first_open", properties))) {
    return FirstOpenAttempt::Failed;
  }
  // The send has already succeeded, so a failed save is only logged and the result is still
  // Finished; returning Failed would make the loop send the event a second time.
  if (auto saved = save_send_state(*path, {.distinct_id = std::nullopt, .first_open_sent = true});
      !saved) {
    logger().warn("product analytics: save after send: " + saved.error().text());
  }
  return FirstOpenAttempt::Finished;
}

// Polls until the event is sent, sending becomes pointless, the tries run out or a stop is
// requested. Short ticks let consent given during the grace period take effect soon.
void send_first_open_event(const DesktopAnalyticsHost& host, std::stop_token stop) {
  const auto start = host.clock.monotonic_now();
  std::uint32_t failures = 0;
  // The first tick completes at once; the 2-second ticks catch up after a slow attempt.
  auto deadline = start - kFirstOpenTick;
  for (;;) {
    deadline += kFirstOpenTick;
    if (!host.clock.sleep_until(deadline, stop)) return;
    // Tested before the grace period, so that switching analytics off while waiting ends the task
    // at once instead of leaving it to idle.
    if (product_analytics_disabled() || !posthog_key() || !user_allows(host) ||
        first_open_already_sent(host.app_data_dir)) {
      return;
    }
    const auto now = host.clock.monotonic_now();
    // A clock reading before the start counts as zero elapsed time.
    const auto elapsed = now < start ? std::chrono::steady_clock::duration{} : now - start;
    // Waiting out the grace period is not a failure and uses up none of the attempts.
    if (!instant_consent_given(host.app_data_dir) && elapsed < kConsentGrace) continue;
    if (try_send_first_open(host) == FirstOpenAttempt::Finished) return;
    // Success leaves the loop, so the count covers all failed attempts of this run and is never
    // reset.
    if (++failures >= kFirstOpenAttempts) {
      logger().warn("product analytics: giving up after repeated failures");
      return;
    }
  }
}

// Makes one attempt at the compression report. The cheap switch and consent checks come before the
// usage query, and a return before the final save leaves the day unmarked, so a later tick can try
// again.
void desktop_eco_daily_tick(const DesktopAnalyticsHost& host,
                            std::chrono::steady_clock::time_point task_start) {
  if (!host.kernel || product_analytics_disabled() || eco_analytics_disabled()) return;
  if (!posthog_key() || !user_allows(host) || in_grace(host, task_start)) return;
  const std::string day = api::utc_day_string(host.clock.utc_now());
  auto path = eco_daily_state_path(host.app_data_dir);
  if (!path) {
    logger().debug("eco daily: path: " + path.error().text());
    return;
  }
  // Days are compared for equality only, and a missing state is unequal to any day, so a first run
  // goes on.
  if (load_eco_daily_state(*path).value_or(EcoDailyState{}).last_processed_utc_day == day) return;
  // The window spans seven days although the report goes out daily. Neighbouring reports therefore
  // overlap, and adding them up would count the same savings several times.
  auto report = host.kernel->usage()->compression_report(kEcoWindowDays);
  if (!report) {
    logger().debug("eco daily: query_compression_summary failed: " + report.error().text());
    return;
  }
  const std::uint64_t tokens = report->estimated_compression_tokens_saved;
  const double cost = report->estimated_compression_cost_saved_usd;
  // With nothing saved no event is sent and the day stays open, so savings made later the same day
  // can still be reported. Zero tokens with a cost of 0.02 goes on; zero tokens with 0.0 stops
  // here. The negated comparison also stops a cost that is not a number.
  if (tokens == 0 && !(std::fabs(cost) > kNoCostSaved)) return;
  auto state_path = send_state_path(host.app_data_dir);
  if (!state_path) return;
  auto distinct = api::daemon_distinct_id(host.home, preferred_id(*state_path));
  if (!distinct) {
    logger().debug("eco daily: distinct_id: " + distinct.error().text());
    return;
  }
  if (!post_desktop_eco_event(host, *distinct, day, tokens, cost)) return;
  // If this save fails, the day still looks unreported and the next tick may send it again.
  if (auto saved = save_eco_daily_state(*path, {.last_processed_utc_day = day}); !saved) {
    logger().warn("eco daily: save state after send: " + saved.error().text());
  }
}

// Makes one attempt at the product report, with a switch of its own on top of the shared ones.
// Unlike the compression report it has no minimum activity, so a day without messages is reported
// too.
void desktop_product_daily_tick(const DesktopAnalyticsHost& host,
                                std::chrono::steady_clock::time_point task_start) {
  if (!host.kernel || product_analytics_disabled() || product_events_disabled()) return;
  if (!api::env_flag_default_on("VELMIROS_DESKTOP_PRODUCT_DAILY_POSTHOG")) return;
  if (!posthog_key() || !user_allows(host) || in_grace(host, task_start)) return;
  const std::string day = api::utc_day_string(host.clock.utc_now());
  auto path = product_daily_state_path(host.app_data_dir);
  if (!path) {
    logger().debug("product daily: path: " + path.error().text());
    return;
  }
  if (load_product_daily_state(*path).value_or(DesktopProductDailyState{}).last_sent_utc_day ==
      day) {
    return;
  }
  auto state_path = send_state_path(host.app_data_dir);
  if (!state_path) return;
  auto distinct = api::daemon_distinct_id(host.home, preferred_id(*state_path));
  if (!distinct) {
    logger().debug("product daily: distinct_id: " + distinct.error().text());
    return;
  }
  // The version file is needed twice, for the upgrade label before the send and for the new
  // version after it, so its path is settled before anything goes out.
  auto version_path = last_version_path(host.app_data_dir);
  if (!version_path) return;
  const auto [agents, messages] = api::registered_agents_and_messages(*host.kernel);
  Json properties =
      api::product_daily_properties(host.home, day, host.kernel->config().mcp_servers);
  // update overwrites keys that are already present, so the values given here win over those from
  // product_daily_properties.
  properties.update(Json{{"distinct_id", *distinct},
                         {"$lib", "velmiros-desktop"},
                         {"deployment_surface", "embedded_desktop"},
                         {"app_version", host.app_version},
                         {"reporting_cadence", "daily"},
                         {"reporting_utc_day", day},
                         {"upgrade_band_since_last_report",
                          version_change_class(read_last_version(*version_path), host.app_version)},
                         {"update_channel", update_channel_label()},
                         {"registered_agents_band", api::small_count_band(agents)},
                         {"session_messages_total_band", api::hundreds_band(messages)},
                         {"os", api::analytics_os_name()},
                         {"arch", analytics_arch_name()}});
  // The key is read afresh on each call, so the earlier check does not vouch for this value and it
  // is tested again before use.
  auto key = posthog_key();
  if (!key) return;
  const api::CaptureTarget target{
      .key = *key, .base_url = posthog_host(), .timeout = kDailyTimeout};
  if (!accepted("product daily: ",
                api::send_capture(target, "velmiros_desktop_product_daily", properties))) {
    return;
  }
  // The follow-up events go out only after the main report was accepted. They reuse its timeout
  // but read key and host again, and their outcome is not looked at: the day is marked as sent
  // either way.
  if (auto follow_key = posthog_key()) {
    api::CaptureTarget follow = target;
    follow.key = *follow_key;
    follow.base_url = posthog_host();
    api::send_product_follow_ups(follow, *host.kernel->usage(), host.home,
                                 {.distinct_id = *distinct,
                                  .day = day,
                                  .surface = "embedded_desktop",
                                  .library = "velmiros-desktop"});
  }
  if (auto saved = save_product_daily_state(*path, {.last_sent_utc_day = day}); !saved) {
    logger().warn("product daily: save state: " + saved.error().text());
  }
  // Stored only after an accepted send, so the next upgrade label compares with the last version
  // reported. Written before the label is computed, it would make every report say "unchanged". A
  // failed save of the day above does not prevent this one.
  if (auto saved = write_last_version(*version_path, host.app_version); !saved) {
    logger().warn("product daily: save version: " + saved.error().text());
  }
}

namespace {

void run_daily(const DesktopAnalyticsHost& host, std::stop_token stop,
               void (*tick)(const DesktopAnalyticsHost&, std::chrono::steady_clock::time_point)) {
  // Taken once, before the first tick, so the grace period counts from the start of the task and
  // not from each tick.
  const auto start = host.clock.monotonic_now();
  api::run_periodic(host.clock, stop, api::kDailyReportPeriod, [&] {
    tick(host, start);
    return true;
  });
}

}  // namespace

void send_desktop_eco_daily(const DesktopAnalyticsHost& host, std::stop_token stop) {
  run_daily(host, stop, desktop_eco_daily_tick);
}

void send_product_routing_daily(const DesktopAnalyticsHost& host, std::stop_token stop) {
  run_daily(host, stop, desktop_product_daily_tick);
}

// Each thread captures its own copy of the host structure, so the caller's object need not outlive
// this constructor. Without a kernel there is no usage to report, and only the first-open sender
// runs.
DesktopAnalyticsTasks::DesktopAnalyticsTasks(const DesktopAnalyticsHost& host) {
  threads_.emplace_back([host](std::stop_token stop) { send_first_open_event(host, stop); });
  if (!host.kernel) return;
  threads_.emplace_back([host](std::stop_token stop) { send_desktop_eco_daily(host, stop); });
  threads_.emplace_back([host](std::stop_token stop) { send_product_routing_daily(host, stop); });
}

DesktopAnalyticsTasks::~DesktopAnalyticsTasks() {
  // All threads are asked to stop before the first one is joined, so they wind down side by side
  // and not one after another. A send in progress is not given the stop token, so destruction can
  // wait until that send returns.
  for (auto& thread : threads_) thread.request_stop();
}

}  // namespace velmiros::desktop
