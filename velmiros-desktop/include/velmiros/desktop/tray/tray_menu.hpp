// The tray's menu as entries (id, kind, label, enabled, check mark), built from what the
// desktop knows at the moment, with the texts of its three information lines and of the
// icon's tooltip. The shell turns the entries into menu items and acts on a chosen id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/config/dunmarro_workspace.hpp"

namespace velmiros::desktop {

enum class TrayEntryKind { Plain, Check, Separator };

struct TrayEntry {
  std::string id;  // empty for a separator
  TrayEntryKind kind = TrayEntryKind::Plain;
  std::string label;
  bool enabled = true;
  bool checked = false;
  bool operator==(const TrayEntry&) const = default;
};

// The ids the menu's actions answer to; the information lines have ids but no action.
inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayBrowser = "browser";
inline constexpr std::string_view kTrayAgentsInfo = "agents_info";
inline constexpr std::string_view kTrayStatusInfo = "status_info";
inline constexpr std::string_view kTrayWorkspaceInfo = "dm_info";
inline constexpr std::string_view kTrayOpenLearnings = "open_dm_learnings";
inline constexpr std::string_view kTrayRunDigest = "run_dm_digest";
inline constexpr std::string_view kTrayLaunchAtLogin = "launch_at_login";
inline constexpr std::string_view kTrayCheckUpdates = "check_updates";
inline constexpr std::string_view kTrayOpenConfig = "open_config";
inline constexpr std::string_view kTrayQuit = "quit";

struct TrayFacts {
  std::uint64_t agents = 0;
  std::uint64_t uptime_seconds = 0;
  // The skills workspace's pending learnings when the workspace is on; nullopt when it is off.
  std::optional<std::uint32_t> workspace_pending;
  bool launch_at_login = false;
};

std::string tray_agents_line(std::uint64_t agents);
std::string tray_status_line(std::uint64_t uptime_seconds);
std::string tray_workspace_line(const std::optional<std::uint32_t>& pending);

// The 15 entries top to bottom; the two learnings actions are enabled only while the
// workspace is on.
std::vector<TrayEntry> tray_menu_entries(const TrayFacts& facts);

// The workspace's pending learnings (0 when its pipeline state does not read), or nullopt
// when the workspace is off.
std::optional<std::uint32_t> skills_workspace_pending(const types::DunmarroWorkspaceConfig& config,
                                                      const std::filesystem::path& home,
                                                      const runtime::EnvLookup& env);

std::string_view default_tray_tooltip();
inline constexpr std::string_view kSidecarTrayTooltip = "VelmirOS (sidecar daemon)";
// "VelmirOS — n learnings pending (skills workspace)" while the workspace is on, shows the
// count in the tray and has some; the default tooltip otherwise.
std::string tray_tooltip_text(const types::DunmarroWorkspaceConfig& config,
                              const std::filesystem::path& home, const runtime::EnvLookup& env);

}  // namespace velmiros::desktop
