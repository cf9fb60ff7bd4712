// The tray menu's entries and the texts of its information lines and tooltip.
#include "velmiros/desktop/tray/tray_menu.hpp"

#include "velmiros/desktop/notices.hpp"
#include "velmiros/kernel/dunmarro_workspace/learnings_export.hpp"

namespace velmiros::desktop {
namespace {

constexpr std::string_view kDefaultTooltip = "VelmirOS Agent OS";

TrayEntry plain(std::string_view id, std::string label, bool enabled = true) {
  return {std::string(id), TrayEntryKind::Plain, std::move(label), enabled, false};
}

TrayEntry separator() {
  return {"", TrayEntryKind::Separator, "", true, false};
}

}  // namespace

std::string tray_agents_line(std::uint64_t agents) {
  return "Agents: " + std::to_string(agents) + " running";
}

std::string tray_status_line(std::uint64_t uptime_seconds) {
  return "Status: Running (" + format_uptime(uptime_seconds) + ")";
}

std::string tray_workspace_line(const std::optional<std::uint32_t>& pending) {
  if (!pending) return "Skills workspace: off (see config)";
  return "Skills workspace: " + std::to_string(*pending) + " pending";
}

std::vector<TrayEntry> tray_menu_entries(const TrayFacts& facts) {
  const bool workspace_on = facts.workspace_pending.has_value();
  return {plain(kTrayShow, "Show Window"),
          plain(kTrayBrowser, "Open in Browser"),
          separator(),
          plain(kTrayAgentsInfo, tray_agents_line(facts.agents), false),
          plain(kTrayStatusInfo, tray_status_line(facts.uptime_seconds), false),
          separator(),
          plain(kTrayWorkspaceInfo, tray_workspace_line(facts.workspace_pending), false),
          plain(kTrayOpenLearnings, "Open .learnings folder (skills workspace)", workspace_on),
          plain(kTrayRunDigest, "Run learnings digest now", workspace_on),
          separator(),
          {std::string(kTrayLaunchAtLogin), TrayEntryKind::Check, "Launch at Login", true,
           facts.launch_at_login},
          plain(kTrayCheckUpdates, "Check for Updates..."),
          plain(kTrayOpenConfig, "Open Config Directory"),
          separator(),
          plain(kTrayQuit, "Quit VelmirOS")};
}

std::optional<std::uint32_t> skills_workspace_pending(const types::DunmarroWorkspaceConfig& config,
                                                      const std::filesystem::path& home,
                                                      const runtime::EnvLookup& env) {
  if (!config.enabled) return std::nullopt;
  return kernel::read_pipeline_state(kernel::skills_workspace_dir(config, home, env)).value_or(0);
}

std::string_view default_tray_tooltip() {
  return kDefaultTooltip;
}

std::string tray_tooltip_text(const types::DunmarroWorkspaceConfig& config,
                              const std::filesystem::path& home, const runtime::EnvLookup& env) {
  if (config.enabled && config.show_pending_in_tray) {
    const auto pending = skills_workspace_pending(config, home, env).value_or(0);
    if (pending != 0) {
      return "VelmirOS \u2014 " + std::to_string(pending) + " learnings pending (skills workspace)";
    }
  }
  return std::string(kDefaultTooltip);
}

}  // namespace velmiros::desktop
