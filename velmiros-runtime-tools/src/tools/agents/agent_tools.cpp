// The name table of the agent, orchestration, task and hand tools, and the key-value records
// the shared memory is listed as.
#include "velmiros/runtime/tools/agents/agent_tools.hpp"

#include <array>
#include <utility>

#include "agent_tool_support.hpp"

namespace velmiros::runtime::tools {
namespace {

// Maps tool names to their handlers and turns key-value pairs into JSON records. A lookup walks
// the table from the top and compares names exactly, including case. When adding a tool, raise the
// array size with it: too small a size does not compile, and too large a one leaves entries with
// an empty name and a null handler.
constexpr std::array<std::pair<std::string_view, ToolHandler>, 21> kAgentTools{{
    {"agent_send", agent_tools::agent_send},
    {"agent_spawn", agent_tools::agent_spawn},
    {"agent_list", agent_tools::agent_list},
    {"agent_kill", agent_tools::agent_kill},
    {"agent_find", agent_tools::agent_find},
    {"agent_coordinate", agent_tools::agent_coordinate},
    {"agent_map_reduce", agent_tools::agent_map_reduce},
    {"orchestration_shared_merge", agent_tools::orchestration_shared_merge},
    {"agent_supervise", agent_tools::agent_supervise},
    {"agent_find_capabilities", agent_tools::agent_find_capabilities},
    {"agent_delegate", agent_tools::agent_delegate},
    {"agent_pool_list", agent_tools::agent_pool_list},
    {"agent_pool_spawn", agent_tools::agent_pool_spawn},
    {"task_post", agent_tools::task_post},
    {"task_claim", agent_tools::task_claim},
    {"task_complete", agent_tools::task_complete},
    {"task_list", agent_tools::task_list},
    {"hand_list", agent_tools::hand_list},
    {"hand_status", agent_tools::hand_status},
    {"hand_activate", agent_tools::hand_activate},
    {"hand_deactivate", agent_tools::hand_deactivate},
}};

}  // namespace

// Returns null for a name outside the table, so the caller must test the result before calling it.
ToolHandler find_agent_tool(std::string_view name) {
  for (const auto& [tool, handler] : kAgentTools) {
    if (tool == name) return handler;
  }
  return nullptr;
}

std::vector<nlohmann::json> kv_entries_to_json(
    std::vector<std::pair<std::string, nlohmann::json>> entries) {
  std::vector<nlohmann::json> records;
  records.reserve(entries.size());
  // `entries` was taken by value, so keys and values can be moved out of it. Order and duplicate
  // keys are kept: the pair ("a", 1) becomes {"key":"a","value":1}.
  for (auto& [key, value] : entries) {
    records.push_back(nlohmann::json{{"key", std::move(key)}, {"value", std::move(value)}});
  }
  return records;
}

}  // namespace velmiros::runtime::tools
