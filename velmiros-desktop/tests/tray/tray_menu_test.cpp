// The tray menu's entries and its texts: the information lines, the learnings
// actions that follow the skills workspace's switch, and the tooltip over a workspace whose
// pipeline state holds pending learnings.
#include "velmiros/desktop/tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

TEST(TrayMenu, TheEntriesInOrderWithTheWorkspacesActionsFollowingItsSwitch) {
  // 61 seconds are shown as 1m 1s. The remaining fields give the counts in the information lines
  // and the tick at the login entry.
  auto on = tray_menu_entries(
      {.agents = 3, .uptime_seconds = 61, .workspace_pending = 2, .launch_at_login = true});
  // Flattens the menu to one line per entry, so that a single comparison covers order, ids, labels
  // and flags. The [x] marks the kind of entry, whether or not it is ticked; the tick itself is
  // shown as (checked).
  std::string shown;
  for (const auto& entry : on) {
    shown += entry.kind == TrayEntryKind::Separator
                 ? "---\n"
                 : entry.id + (entry.kind == TrayEntryKind::Check ? "[x] " : " ") + entry.label +
                       (entry.enabled ? "" : " (disabled)") + (entry.checked ? " (checked)" : "") +
                       "\n";
  }
  EXPECT_EQ(shown,
            "show Show Window\n"
            "browser Open in Browser\n"
            "---\n"
            "agents_info Agents: 3 running (disabled)\n"
            "status_info Status: Running (1m 1s) (disabled)\n"
            "---\n"
            "dm_info Skills workspace: 2 pending (disabled)\n"
            "open_dm_learnings Open .learnings folder (skills workspace)\n"
            "run_dm_digest Run learnings digest now\n"
            "---\n"
            "launch_at_login[x] Launch at Login (checked)\n"
            "check_updates Check for Updates...\n"
            "open_config Open Config Directory\n"
            "---\n"
            "quit Quit VelmirOS\n");

  // Default state: no pending count means that the workspace is off. The menu keeps its 15 entries
  // and disables the two workspace actions instead of dropping them.
  auto off = tray_menu_entries({});
  // Asserted before the indexing below, which would read past the end of a shorter menu.
  ASSERT_EQ(off.size(), 15u);
  EXPECT_EQ(off[6].label, "Skills workspace: off (see config)");
  EXPECT_FALSE(off[7].enabled);
  EXPECT_FALSE(off[8].enabled);
  EXPECT_FALSE(off[10].checked);
  EXPECT_EQ(off[4].label, "Status: Running (0s)");
}

TEST(TrayMenu, TheTooltipShowsPendingLearningsOnlyWhenAskedAndSome) {
  test_support::TestDir dir;
  const auto workspace = dir.path() / "workspace";
  fs::create_directories(workspace / ".learnings");
  // The pending total is the sum of the three counters, 1 + 0 + 2 = 3. The temporary stream is
  // closed at the end of the statement, so the state is on disk before it is read.
  std::ofstream(workspace / ".learnings" / ".pipeline-state.json")
      << R"({"pending":{"learnings":1,"errors":0,"features":2}})";
  // The environment is passed in as a function, so the workspace comes from this test and not from
  // the variables of the machine it runs on.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "VELMIROS_SKILLS_WORKSPACE") return workspace.string();
    return std::nullopt;
  };
  // The count and the tooltip are separate: with show_pending off the count is still 3 and only
  // the tooltip falls back. A workspace that is switched off has no count at all, which differs
  // from 0.
  struct Case {
    bool enabled;
    bool show_pending;
    const char* tooltip;
    std::optional<std::uint32_t> pending;
  } cases[] = {
      {true, true, "VelmirOS \u2014 3 learnings pending (skills workspace)", 3},
      {true, false, "VelmirOS Agent OS", 3},
      {false, true, "VelmirOS Agent OS", std::nullopt},
  };
  for (const auto& c : cases) {
    types::DunmarroWorkspaceConfig config;
    config.enabled = c.enabled;
    config.show_pending_in_tray = c.show_pending;
    EXPECT_EQ(tray_tooltip_text(config, dir.path(), env), c.tooltip) << c.tooltip;
    EXPECT_EQ(skills_workspace_pending(config, dir.path(), env), c.pending) << c.tooltip;
  }
  // An unreadable pipeline state: the workspace shows 0 and the tooltip is the default.
  fs::remove(workspace / ".learnings" / ".pipeline-state.json");
  types::DunmarroWorkspaceConfig config;
  config.enabled = true;
  // The workspace is on, so a lost state file gives a count of 0 and not the \"off\" line that a
  // missing count would give.
  EXPECT_EQ(tray_workspace_line(skills_workspace_pending(config, dir.path(), env)),
            "Skills workspace: 0 pending");
  EXPECT_EQ(tray_tooltip_text(config, dir.path(), env), default_tray_tooltip());
}

}  // namespace
}  // namespace velmiros::desktop
