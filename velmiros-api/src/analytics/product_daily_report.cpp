// The product daily report: the server's version, uptime, previous shutdown, agents and their
// stored messages with the usage properties of the day, then the five follow-up events.
#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/api/analytics/daemon_reports.hpp"
#include "velmiros/api/analytics/follow_up_events.hpp"
#include "velmiros/api/analytics/product_properties.hpp"
#include "velmiros/api/analytics/value_bands.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/base/version.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {

// Defines the product report that the shared daily tick runs: product_daily_report hands over
// gather_product, which builds the main event's properties, and send_follow_ups, which the tick
// calls once that event was accepted. Gathering starts from the usage properties and adds figures
// of the running process, among them the registered agents and the messages in their sessions,
// which leave only as bands.
std::pair<std::uint64_t, std::uint64_t> registered_agents_and_messages(kernel::Kernel& kernel) {
  const auto entries = kernel.agents().registry().list();
  std::uint64_t messages = 0;
  for (const auto& entry : entries) {
    auto session = kernel.memory()->sessions().get_session(entry.session_id);
    // A failed lookup and a missing session both add no messages, yet the agent still counts in
    // the number of entries returned.
    if (!session || !*session) continue;
    const std::uint64_t count = (*session)->messages.size();
    // The room left is checked before adding, since unsigned addition would wrap: with the sum 5
    // below the maximum, a count of 9 gives the maximum.
    messages = count > std::numeric_limits<std::uint64_t>::max() - messages
                   ? std::numeric_limits<std::uint64_t>::max()
                   : messages + count;
  }
  return {entries.size(), messages};
}

namespace {

std::uint64_t uptime_seconds(const AppState& state, const AnalyticsClock& clock) {
  const auto now = clock.monotonic_now();
  // A start later than now would give a negative duration, which the cast below would turn into a
  // huge uptime; 0 stays in the lowest band.
  if (now < state.started_at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - state.started_at).count());
}

std::optional<nlohmann::json> gather_product(const DailyReportInputs& inputs) {
  nlohmann::json properties =
      product_daily_properties(inputs.home, inputs.day, inputs.state.kernel->config->mcp_servers);
  const auto [agents, messages] = registered_agents_and_messages(inputs.kernel);
  // On an equal name, update replaces the usage property with the value given here.
  properties.update(nlohmann::json{
      {"daemon_version", base::kVersion},
      {"daemon_uptime_hours_band", uptime_band(uptime_seconds(inputs.state, inputs.clock))},
      {"daemon_prior_shutdown_clean", inputs.state.prior_shutdown_clean.load()},
      {"registered_agents_band", small_count_band(agents)},
      {"session_messages_total_band", hundreds_band(messages)}});
  return properties;
}

void send_follow_ups(const DailyReportInputs& inputs, const CaptureTarget& target,
                     const std::string& distinct_id) {
  // The sender members not named here keep the defaults of FollowUpSender.
  send_product_follow_ups(target, *inputs.kernel.usage(), inputs.home,
                          {.distinct_id = distinct_id, .day = inputs.day});
}

}  // namespace

DailyReport product_daily_report() {
  // With no load_state given, the tick keeps the day in the product state format. The save_failure
  // text ends in its own separator because the tick appends the error text directly to it.
  return {.log_prefix = "product daily daemon",
          .report_off = product_report_env_off,
          .server_switches = {"VELMIROS_SERVER_PRODUCT_DAILY_POSTHOG"},
          .state_file = kProductDailyStateFile,
          .event = "velmiros_daemon_product_daily",
          .timeout = std::chrono::seconds(15),
          .save_failure = "save state: ",
          .gather = gather_product,
          .follow_ups = send_follow_ups};
}

}  // namespace velmiros::api
