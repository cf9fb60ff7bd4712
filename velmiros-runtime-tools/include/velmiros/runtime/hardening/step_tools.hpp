// Which tools one step may use: a single named tool (or the tools its alias stands for), an
// explicit list, the core set, or everything the agent has, checked against the agent's tools.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

// The tools a pinned workflow and a core-set request keep, in this order.
inline constexpr std::array<std::string_view, 19> kCoreToolSet = {
    "file_read",
    "file_list",
    "file_write",
    "apply_patch",
    "document_extract",
    "shell_exec",
    "script_detect",
    "script_run",
    "process_start",
    "process_poll",
    "process_write",
    "web_search",
    "web_fetch",
    "mcp_resource_read",
    "mcp_vesk_vesk_validate",
    "mcp_vesk_vesk_compile",
    "mcp_vesk_vesk_run",
    "mcp_vesk_vesk_get_started",
    "mcp_vesk_vesk_capabilities",
};

struct StepToolRequest {
  std::optional<std::string> single;
  std::optional<std::vector<std::string>> list;
  bool core_set = false;
};

struct StepToolResolution {
  struct Single {
    std::string name;
    friend bool operator==(const Single&, const Single&) = default;
  };
  struct Missing {
    std::string name;
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct List {
    std::vector<std::string> names;
    friend bool operator==(const List&, const List&) = default;
  };
  std::variant<Single, Missing, List> value;
  friend bool operator==(const StepToolResolution&, const StepToolResolution&) = default;
};

StepToolResolution resolve_step_tools(
    const std::vector<types::ToolDefinition>& available,
    const std::optional<std::map<std::string, std::vector<std::string>>>& aliases,
    const StepToolRequest& request);

}  // namespace velmiros::runtime
