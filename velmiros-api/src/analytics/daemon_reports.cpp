// The eco compression and graph-memory daily reports, and the threads of all three reports.
#include "velmiros/api/analytics/daemon_reports.hpp"

#include <pthread.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/api/analytics/value_bands.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger logger("velmiros_api");
  return logger;
}

constexpr std::uint32_t kMeasurementWindowDays = 7;
// Below this the window saved nothing worth reporting; a cost that is not a number counts the
// same as none.
constexpr double kNoCostSaved = 1e-12;

std::optional<nlohmann::json> gather_eco(const DailyReportInputs& inputs) {
  auto report = inputs.kernel.usage()->compression_report(kMeasurementWindowDays);
  if (!report) {
    logger().debug("eco daily daemon: query_compression_summary failed: " + report.error().text());
    return std::nullopt;
  }
  const std::uint64_t tokens = report->estimated_compression_tokens_saved;
  const double cost = report->estimated_compression_cost_saved_usd;
  if (tokens == 0 && !(std::fabs(cost) > kNoCostSaved)) return std::nullopt;
  return nlohmann::json{{"measurement_window_days", kMeasurementWindowDays},
                        {"had_compression_savings", true},
                        {"compression_tokens_saved_band", count_band(tokens)},
                        {"compression_cost_saved_usd_band", usd_band(cost)}};
}

// A member read as a signed 64-bit integer; anything else (missing, a float, an unsigned
// value past the signed range) counts as 0.
std::int64_t signed_member(const nlohmann::json& report, std::string_view name) {
  if (!report.is_object()) return 0;
  auto at = report.find(name);
  if (at == report.end()) return 0;
  if (at->is_number_integer() && !at->is_number_unsigned()) return at->get<std::int64_t>();
  if (at->is_number_unsigned()) {
    const auto value = at->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return static_cast<std::int64_t>(value);
  }
  return 0;
}

std::optional<nlohmann::json> gather_graph_memory(const DailyReportInputs& inputs) {
  auto report = inputs.kernel.usage()->prompt_accounting_report(kMeasurementWindowDays);
  if (!report) {
    logger().debug(
        "graph memory daily daemon: query_graph_memory_prompt_accounting_summary failed: " +
        report.error().text());
    return std::nullopt;
  }
  const std::int64_t turns = signed_member(*report, "turns");
  if (turns <= 0) return std::nullopt;
  const std::int64_t added = signed_member(*report, "sum_tokens_added_by_memory_o200k_est");
  return nlohmann::json{{"measurement_window_days", kMeasurementWindowDays},
                        {"had_graph_memory_accounting_turns", true},
                        {"graph_memory_turns_7d", turns},
                        {"graph_memory_tokens_added_o200k_est_band", signed_count_band(added)}};
}

}  // namespace

DailyReport eco_daily_report() {
  return {.log_prefix = "eco daily daemon",
          .report_off = eco_report_env_off,
          .server_switches = {"VELMIROS_SERVER_ECO_DAILY_POSTHOG",
                              "VELMIROS_SERVER_ECO_WEEKLY_POSTHOG"},
          .state_file = kEcoDailyStateFile,
          .load_state = load_eco_daily_state,
          .event = "velmiros_daemon_eco_compression_daily",
          .timeout = std::chrono::seconds(12),
          .gather = gather_eco};
}

DailyReport graph_memory_daily_report() {
  return {.log_prefix = "graph memory daily daemon",
          .report_off = graph_memory_report_env_off,
          .server_switches = {"VELMIROS_SERVER_GRAPH_MEMORY_DAILY_POSTHOG"},
          .state_file = kGraphMemoryDailyStateFile,
          .load_state = load_graph_memory_daily_state,
          .event = "velmiros_daemon_graph_memory_prompt_daily",
          .timeout = std::chrono::seconds(12),
          .gather = gather_graph_memory};
}

void eco_daily_daemon(std::weak_ptr<const AppState> state, const AnalyticsClock& clock,
                      std::stop_token stop) {
  run_daily_report_loop(eco_daily_report(), std::move(state), clock, stop);
}

void graph_memory_daily_daemon(std::weak_ptr<const AppState> state, const AnalyticsClock& clock,
                               std::stop_token stop) {
  run_daily_report_loop(graph_memory_daily_report(), std::move(state), clock, stop);
}

void product_daily_daemon(std::weak_ptr<const AppState> state, const AnalyticsClock& clock,
                          std::stop_token stop) {
  run_daily_report_loop(product_daily_report(), std::move(state), clock, stop);
}

AnalyticsDaemons::AnalyticsDaemons(std::weak_ptr<const AppState> state,
                                   const AnalyticsClock& clock) {
  // Each thread owns its report and clock: one whose tick dropped the state's last holder
  // runs on after this object is gone.
  for (auto daemon : {eco_daily_daemon, graph_memory_daily_daemon, product_daily_daemon}) {
    threads_.emplace_back([daemon, state, clock](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "velmiros-analytics");
      daemon(state, clock, stop);
    });
  }
}

AnalyticsDaemons::~AnalyticsDaemons() {
  for (auto& thread : threads_) thread.request_stop();
  for (auto& thread : threads_) {
    // The state's last holder may be a report's own tick; that thread ends by itself once its
    // tick returns and sees the stop.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace velmiros::api
