// Kernel events as desktop notifications, and the tray's uptime text.
#include "velmiros/desktop/notices.hpp"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "velmiros/base/log.hpp"
#include "velmiros/kernel/event_bus.hpp"

namespace velmiros::desktop {
namespace {

const base::Logger kLog("velmiros_desktop");

// A member as text: strings as they are, other values in their JSON form.
std::string member_text(const nlohmann::ordered_json& members, std::string_view key) {
  auto it = members.find(key);
  if (it == members.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string money(const nlohmann::ordered_json& members, std::string_view key) {
  auto it = members.find(key);
  double value = it != members.end() && it->is_number() ? it->get<double>() : 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

std::optional<Notice> system_notice(const types::SystemEvent& system) {
  const auto& m = system.members;
  const std::string& kind = system.event;
  if (kind == "KernelStopping")
    return Notice{"Kernel Stopping", "VelmirOS kernel is shutting down"};
  if (kind == "QuotaEnforced") {
    return Notice{"Quota Enforced", "Agent " + member_text(m, "agent_id") + " quota hit: $" +
                                        money(m, "spent") + " / $" + money(m, "limit")};
  }
  if (kind == "CronJobCompleted") {
    auto job = member_text(m, "job_name");
    if (is_curated_cron_job(job)) return std::nullopt;
    return Notice{"Scheduled job finished", job + ": " + member_text(m, "output_preview")};
  }
  if (kind == "CronJobFailed") {
    return Notice{"Scheduled job failed",
                  member_text(m, "job_name") + ": " + member_text(m, "error")};
  }
  if (kind == "ApprovalPending") {
    return Notice{"Approval needed", member_text(m, "tool_name") + " (" +
                                         member_text(m, "agent_id") + ") \u2014 " +
                                         member_text(m, "action_summary") +
                                         " [id: " + member_text(m, "request_id") + "]"};
  }
  if (kind == "WorkflowRunFinished") {
    auto ok = m.find("ok");
    bool succeeded = ok != m.end() && ok->is_boolean() && ok->get<bool>();
    return Notice{succeeded ? "Workflow finished" : "Workflow failed",
                  member_text(m, "workflow_name") + ": " + member_text(m, "summary")};
  }
  return std::nullopt;
}

}  // namespace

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
    auto event = receiver.recv(std::chrono::seconds(1), stop);
    if (!event) {
      if (event.error().kind == base::WaitError::closed) {
        kLog.info("Event bus closed, stopping notification listener");
        return;
      }
      if (event.error().kind == base::WaitError::lagged) {
        kLog.warn("Notification listener lagged, skipped " + std::to_string(event.error().missed) +
                  " events");
      }
      continue;
    }
    if (auto notice = kernel_event_notice(*event)) post(std::move(*notice));
  }
}

std::string format_uptime(std::uint64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

}  // namespace velmiros::desktop
