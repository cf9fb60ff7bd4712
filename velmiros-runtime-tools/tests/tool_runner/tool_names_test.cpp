// Tool names, aliases, classifications and time limits.
#include "velmiros/runtime/tool_runner/tool_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmiros::runtime {
namespace {

TEST(ToolNamesTest, NamesResolveThroughTheBuiltinSetThenTheAliases) {
  struct Case {
    std::string name;
    std::string resolved;
    bool builtin;
  };
  const Case cases[] = {
      {"Read", "file_read", false},
      {"read", "file_read", false},
      {"fs_read", "file_read", false},
      {"readFile", "file_read", false},
      {"read_file", "file_read", false},
      {"READ", "READ", false},
      {" read", " read", false},
      {"ls", "file_list", false},
      {"run", "shell_exec", false},
      {"Bash", "shell_exec", false},
      {"browser_accessibilitySnapshot", "browser_snapshot", false},
      {"sessions_spawn", "agent_send", false},
      {"vesk-run", "mcp_vesk_vesk_run", false},
      {"hand_list", "hand_list", false},
      {"", "", false},
      {"web_search", "web_search", true},
      {"shell_exec", "shell_exec", true},
      {"git_rollback", "git_rollback", true},
      {"docker_exec", "docker_exec", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_tool_name(c.name), c.resolved) << c.name;
    EXPECT_EQ(is_builtin_tool_name(c.name), c.builtin) << c.name;
  }
  EXPECT_FALSE(canonical_tool_name("hand_list").has_value());
  EXPECT_EQ(canonical_tool_name("web_search"), "web_search");
  EXPECT_FALSE(is_builtin_tool_name("mcp_vesk_vesk_run"));
}

TEST(ToolNamesTest, RiskLevelsAndMissionNamesAreByExactName) {
  EXPECT_EQ(tool_risk_level("shell_exec"), ApprovalRiskLevel::Critical);
  EXPECT_EQ(tool_risk_level("file_delete"), ApprovalRiskLevel::High);
  EXPECT_EQ(tool_risk_level("spreadsheet_build"), ApprovalRiskLevel::High);
  EXPECT_EQ(tool_risk_level("web_fetch"), ApprovalRiskLevel::Medium);
  EXPECT_EQ(tool_risk_level("Bash"), ApprovalRiskLevel::Low);
  EXPECT_EQ(approval_risk_level_text(ApprovalRiskLevel::Critical), "critical");
  EXPECT_TRUE(is_mission_tool_name("take_snapshot"));
  EXPECT_FALSE(is_mission_tool_name("shell_exec"));
}

TEST(ToolNamesTest, TimeLimitsFollowTheWholeName) {
  const std::pair<std::string, int> cases[] = {
      {"agent_send", 600},
      {"Agent_send", 300},
      {"agent_send ", 300},
      {"workspace_action", 600},
      {"workspace_action_set", 30},
      {"workspace_actions_list", 30},
      {"git_snapshot", 15},
      {"git_rollback", 60},
      {"mcp_resource_read", 90},
      {"mcp_other_tool", 300},
      {"", 300},
      {"shell_exec", 300},
      {"script_detect", 30},
      {"document_extract", 180},
      {"vesk_authoring_cost_estimate", 15},
  };
  for (const auto& [name, seconds] : cases) {
    EXPECT_EQ(tool_timeout_secs(name).count(), seconds) << name;
  }
}

}  // namespace
}  // namespace velmiros::runtime
