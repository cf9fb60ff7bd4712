// The name tables of the tool dispatcher.
#include "velmiros/runtime/tool_runner/tool_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmiros::runtime {
namespace {

constexpr std::array<std::string_view, 83> kBuiltinNames{
    "ask_user",
    "cron_list",
    "file_list",
    "file_read",
    "task_list",
    "task_post",
    "web_fetch",
    "agent_find",
    "agent_kill",
    "agent_list",
    "agent_send",
    "email_read",
    "email_send",
    "file_write",
    "script_run",
    "shell_exec",
    "task_claim",
    "web_search",
    "agent_spawn",
    "cron_cancel",
    "cron_create",
    "email_draft",
    "email_reply",
    "memory_list",
    "browser_back",
    "browser_fill",
    "browser_type",
    "browser_wait",
    "channel_send",
    "email_search",
    "git_rollback",
    "git_snapshot",
    "location_get",
    "memory_store",
    "process_kill",
    "process_list",
    "process_poll",
    "browser_click",
    "browser_close",
    "channels_list",
    "event_publish",
    "image_analyze",
    "memory_recall",
    "process_start",
    "process_write",
    "schedule_list",
    "script_detect",
    "task_complete",
    "agent_delegate",
    "browser_run_js",
    "browser_scroll",
    "channel_stream",
    "agent_pool_list",
    "agent_supervise",
    "schedule_create",
    "schedule_delete",
    "agent_coordinate",
    "agent_map_reduce",
    "agent_pool_spawn",
    "browser_navigate",
    "browser_snapshot",
    "document_extract",
    "mission_dispatch",
    "workspace_action",
    "browser_read_page",
    "mcp_resource_read",
    "spreadsheet_build",
    "browser_click_text",
    "browser_screenshot",
    "workspace_action_set",
    "browser_session_start",
    "browser_session_status",
    "mission_handoff_record",
    "schedule_action_create",
    "workspace_actions_list",
    "agent_find_capabilities",
    "github_subtree_download",
    "mission_assertion_check",
    "workspace_action_delete",
    "terminal_propose_command",
    "operator_terminal_snapshot",
    "orchestration_shared_merge",
    "vesk_authoring_cost_estimate",
};

struct Alias {
  std::string_view alias;
  std::string_view canonical;
};

constexpr Alias kAliases[] = {
    {"agent_list", "agent_list"},
    {"agents_list", "agent_list"},
    {"sessions_list", "agent_list"},
    {"sessions_send", "agent_send"},
    {"agent_message", "agent_send"},
    {"sessions_spawn", "agent_send"},
    {"click_text", "browser_click_text"},
    {"browser_clickText", "browser_click_text"},
    {"fill_field", "browser_fill"},
    {"fill_form_field", "browser_fill"},
    {"browser_fillField", "browser_fill"},
    {"browser_navigate", "browser_navigate"},
    {"browser_a11y", "browser_snapshot"},
    {"browser_accessibilitySnapshot", "browser_snapshot"},
    {"ls", "file_list"},
    {"Glob", "file_list"},
    {"glob", "file_list"},
    {"Grep", "file_list"},
    {"grep", "file_list"},
    {"fsList", "file_list"},
    {"fs-list", "file_list"},
    {"fs_list", "file_list"},
    {"list_dir", "file_list"},
    {"listFiles", "file_list"},
    {"list_files", "file_list"},
    {"Read", "file_read"},
    {"read", "file_read"},
    {"fsRead", "file_read"},
    {"fs-read", "file_read"},
    {"fs_read", "file_read"},
    {"readFile", "file_read"},
    {"read_file", "file_read"},
    {"Edit", "file_write"},
    {"edit", "file_write"},
    {"Write", "file_write"},
    {"write", "file_write"},
    {"fsWrite", "file_write"},
    {"fs-write", "file_write"},
    {"fs_write", "file_write"},
    {"writeFile", "file_write"},
    {"write_file", "file_write"},
    {"rollback_snapshot", "git_rollback"},
    {"take_snapshot", "git_snapshot"},
    {"vesk_adapter_contract", "mcp_vesk_vesk_adapter_contract"},
    {"vesk-adapter-contract", "mcp_vesk_vesk_adapter_contract"},
    {"vesk_capabilities", "mcp_vesk_vesk_capabilities"},
    {"vesk-capabilities", "mcp_vesk_vesk_capabilities"},
    {"vesk_compile", "mcp_vesk_vesk_compile"},
    {"vesk-compile", "mcp_vesk_vesk_compile"},
    {"vesk_get_started", "mcp_vesk_vesk_get_started"},
    {"vesk-get-started", "mcp_vesk_vesk_get_started"},
    {"vesk_ir_diff", "mcp_vesk_vesk_ir_diff"},
    {"vesk-ir-diff", "mcp_vesk_vesk_ir_diff"},
    {"vesk_list_ecosystem", "mcp_vesk_vesk_list_ecosystem"},
    {"vesk-list-ecosystem", "mcp_vesk_vesk_list_ecosystem"},
    {"vesk_ptc_signature_check", "mcp_vesk_vesk_ptc_signature_check"},
    {"vesk-ptc-signature-check", "mcp_vesk_vesk_ptc_signature_check"},
    {"vesk_run", "mcp_vesk_vesk_run"},
    {"vesk-run", "mcp_vesk_vesk_run"},
    {"vesk_security_report", "mcp_vesk_vesk_security_report"},
    {"vesk-security-report", "mcp_vesk_vesk_security_report"},
    {"vesk_step_examples", "mcp_vesk_vesk_step_examples"},
    {"vesk-step-examples", "mcp_vesk_vesk_step_examples"},
    {"vesk_validate", "mcp_vesk_vesk_validate"},
    {"vesk-validate", "mcp_vesk_vesk_validate"},
    {"vesk_wizard_checkpoint", "mcp_vesk_vesk_wizard_checkpoint"},
    {"vesk-wizard-checkpoint", "mcp_vesk_vesk_wizard_checkpoint"},
    {"memory_search", "memory_recall"},
    {"memory_recall", "memory_recall"},
    {"memory_save", "memory_store"},
    {"memory_store", "memory_store"},
    {"assertion_check", "mission_assertion_check"},
    {"check_assertion", "mission_assertion_check"},
    {"dispatch_mission", "mission_dispatch"},
    {"handoff_record", "mission_handoff_record"},
    {"record_handoff", "mission_handoff_record"},
    {"run", "shell_exec"},
    {"Bash", "shell_exec"},
    {"bash", "shell_exec"},
    {"exec", "shell_exec"},
    {"shell", "shell_exec"},
    {"fs-exec", "shell_exec"},
    {"execute", "shell_exec"},
    {"runCommand", "shell_exec"},
    {"run_command", "shell_exec"},
    {"execute_command", "shell_exec"},
    {"WebFetch", "web_fetch"},
    {"fetch_url", "web_fetch"},
    {"web_fetch", "web_fetch"},
    {"WebSearch", "web_search"},
    {"web_search", "web_search"},
};
static_assert(std::size(kAliases) == 91);

constexpr std::string_view kMissionNames[] = {
    "ask_user",
    "git_snapshot",
    "git_rollback",
    "take_snapshot",
    "handoff_record",
    "assertion_check",
    "mission_dispatch",
    "dispatch_mission",
    "rollback_snapshot",
    "mission_handoff_record",
    "mission_assertion_check",
};

struct Limit {
  std::string_view name;
  std::int64_t seconds;
};

constexpr Limit kTimeLimits[] = {
    {"agent_send", 600},
    {"agent_spawn", 600},
    {"script_run", 600},
    {"workspace_action", 600},
    {"document_extract", 180},
    {"spreadsheet_build", 180},
    {"mcp_resource_read", 90},
    {"git_rollback", 60},
    {"channel_send", 30},
    {"channel_stream", 30},
    {"process_start", 30},
    {"process_poll", 30},
    {"process_write", 30},
    {"process_kill", 30},
    {"process_list", 30},
    {"script_detect", 30},
    {"mission_dispatch", 30},
    {"hermes_a2a_status", 30},
    {"workspace_actions_list", 30},
    {"workspace_action_set", 30},
    {"workspace_action_delete", 30},
    {"schedule_action_create", 30},
    {"git_snapshot", 15},
    {"vesk_authoring_cost_estimate", 15},
};

}  // namespace

bool is_builtin_tool_name(std::string_view name) {
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

std::optional<std::string_view> canonical_tool_name(std::string_view name) {
  for (const auto& entry : kAliases) {
    if (entry.alias == name) return entry.canonical;
  }
  return std::nullopt;
}

std::string_view resolve_tool_name(std::string_view name) {
  if (is_builtin_tool_name(name)) return name;
  if (auto canonical = canonical_tool_name(name)) return *canonical;
  return name;
}

std::string_view approval_risk_level_text(ApprovalRiskLevel level) {
  switch (level) {
    case ApprovalRiskLevel::Low:
      return "low";
    case ApprovalRiskLevel::Medium:
      return "medium";
    case ApprovalRiskLevel::High:
      return "high";
    case ApprovalRiskLevel::Critical:
      return "critical";
  }
  return "low";
}

ApprovalRiskLevel tool_risk_level(std::string_view name) {
  if (name == "shell_exec") return ApprovalRiskLevel::Critical;
  if (name == "file_write" || name == "file_delete" || name == "spreadsheet_build") {
    return ApprovalRiskLevel::High;
  }
  if (name == "web_fetch" || name == "browser_navigate") return ApprovalRiskLevel::Medium;
  return ApprovalRiskLevel::Low;
}

bool is_mission_tool_name(std::string_view name) {
  return std::find(std::begin(kMissionNames), std::end(kMissionNames), name) !=
         std::end(kMissionNames);
}

std::chrono::seconds tool_timeout_secs(std::string_view name) {
  for (const auto& entry : kTimeLimits) {
    if (entry.name == name) return std::chrono::seconds(entry.seconds);
  }
  return std::chrono::seconds(300);
}

}  // namespace velmiros::runtime
