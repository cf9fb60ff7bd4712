// Kernel events as desktop notifications, and the tray's uptime text.
#include "velmiros/desktop/notices.hpp"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/events/event_bus.hpp"

namespace velmiros::desktop {
namespace {

// Turns kernel events into desktop notices, and a number of seconds into short uptime text.
// forward_kernel_notifications subscribes to the bus and passes each received event to
// kernel_event_notice, which handles lifecycle events itself and hands system events to
// system_notice. An empty result from either means that nothing is posted. The loop occupies its
// calling thread until a stop is requested or the bus closes.
const base::Logger kLog("velmiros_desktop");

// Four decimals keep small spends visible: 0.0123 stays "0.0123" and 1.5 becomes "1.5000".
std::string money(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

std::optional<Notice> system_notice(const types::SystemEvent& system) {
  using E = types::SystemEvent;
  if (std::holds_alternative<E::KernelStopping>(system.value)) {
    return Notice{"Kernel Stopping", "VelmirOS kernel is shutting down"};
  }
  if (const auto* quota = std::get_if<E::QuotaEnforced>(&system.value)) {
    return Notice{"Quota Enforced", "Agent " + base::to_string(quota->agent_id) + " quota hit: $" +
                                        money(quota->spent) + " / $" + money(quota->limit)};
  }
  if (const auto* done = std::get_if<E::CronJobCompleted>(&system.value)) {
    // Curated jobs are silent only when they succeed; the failure branch below has no such test,
    // so their errors are still shown.
    if (is_curated_cron_job(done->job_name)) return std::nullopt;
    return Notice{"Scheduled job finished", done->job_name + ": " + done->output_preview};
  }
  if (const auto* failed = std::get_if<E::CronJobFailed>(&system.value)) {
    return Notice{"Scheduled job failed", failed->job_name + ": " + failed->error};
  }
  if (const auto* pending = std::get_if<E::ApprovalPending>(&system.value)) {
    return Notice{"Approval needed", pending->tool_name + " (" +
                                         base::to_string(pending->agent_id) + ") \u2014 " +
                                         pending->action_summary +
                                         " [id: " + base::to_string(pending->request_id) + "]"};
  }
  if (const auto* run = std::get_if<E::WorkflowRunFinished>(&system.value)) {
    return Notice{run->ok ? "Workflow finished" : "Workflow failed",
                  run->workflow_name + ": " + run->summary};
  }
  return std::nullopt;
}

}  // namespace

// Names in the list must match in full and in case, while "test-vesk-" matches as a prefix. A job
// called "velmiros-daily-budget-digest-2" is therefore not curated and does get a notice.
bool is_curated_cron_job(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "velmiros-vesk-health-weekly", "velmiros-daily-budget-digest",
      "velmiros-agent-health-monitor", "velmiros-system-health-monitor",
      "velmiros-budget-threshold-alert"};
  if (name.size() >= 10 && name.starts_with("test-vesk-")) return true;
  for (auto known : kNames) {
    if (name == known) return true;
  }
  return false;
}

std::optional<Notice> kernel_event_notice(const kernel::Event& event) {
  if (const auto* lifecycle = std::get_if<types::LifecycleEvent>(&event.payload)) {
    if (const auto* spawned = std::get_if<types::LifecycleEvent::Spawned>(&lifecycle->value)) {
      return Notice{"Agent started",
                    spawned->name + " is running (" + base::to_string(spawned->agent_id) + ")"};
    }
    if (const auto* crashed = std::get_if<types::LifecycleEvent::Crashed>(&lifecycle->value)) {
      return Notice{"Agent Crashed",
                    "Agent " + base::to_string(crashed->agent_id) + " crashed: " + crashed->error};
    }
    return std::nullopt;
  }
  if (const auto* system = std::get_if<types::SystemEvent>(&event.payload)) {
    return system_notice(*system);
  }
  return std::nullopt;
}

void forward_kernel_notifications(kernel::EventBus& bus, std::stop_token stop,
                                  const std::function<void(Notice)>& post) {
  auto receiver = bus.subscribe_all();
  while (!stop.stop_requested()) {
    // The wait is limited to one second, so the loop condition is tested again even on a quiet
    // bus. A timeout arrives as an error too and falls through to the continue below.
    auto event = receiver.recv(std::chrono::seconds(1), stop);
    if (!event) {
      if (event.error().kind == base::WaitError::closed) {
        kLog.info("Event bus closed, stopping notification listener");
        return;
      }
      // Lagging loses the skipped events but does not end the subscription, so the loop goes on
      // with the next one.
      if (event.error().kind == base::WaitError::lagged) {
        kLog.warn("Notification listener lagged, skipped " + std::to_string(event.error().missed) +
                  " events");
      }
      continue;
    }
    if (auto notice = kernel_event_notice(*event)) post(std::move(*notice));
  }
}

// Shows at most two units: 59 gives "59s", 125 gives "2m 5s" and 3725 gives "1h 2m", with the
// seconds dropped. Hours do not roll over into days, so 90000 gives "25h 0m".
std::string format_uptime(std::uint64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

}  // namespace velmiros::desktop
