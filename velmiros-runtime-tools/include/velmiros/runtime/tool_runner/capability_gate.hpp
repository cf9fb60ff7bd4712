// The capability gate of tool calls: which tools a call may use without being listed, how the
// allowed-tools patterns are matched, the one-time grants a human gives within one turn, the
// refusal text the model reads, and the gate's process-wide counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/approvals/tool_approvals.hpp"

namespace velmiros::runtime {

// "OnceOnly" / "SessionTurn" as the log shows them.
std::string_view tool_grant_scope_text(ToolGrantScope scope);

struct ToolGrant {
  std::string tool_name;
  std::string tool_use_id;
  std::chrono::system_clock::time_point granted_at;
  ToolGrantScope scope = ToolGrantScope::OnceOnly;
  bool consumed = false;
};

// The grants of one agent turn, shared by every tool call of the turn; each operation holds
// the mutex for its own scan only.
class ToolGrantStore {
 public:
  bool has_live_grant(std::string_view tool_name) const;
  // A live grant of the tool is kept (a SessionTurn approval upgrades a OnceOnly one); else a
  // new live grant is appended.
  void record_grant(std::string_view tool_name, std::string_view tool_use_id, ToolGrantScope scope);
  // Uses up the first live OnceOnly grant of the tool; SessionTurn grants stay live.
  void consume_grant(std::string_view tool_name);
  // Every agent turn starts with an empty store.
  void clear();
  std::vector<ToolGrant> grants() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ToolGrant> grants_;
};

// True when `name` (resolved first) passes the gate without being listed.
bool is_capability_exempt_tool(std::string_view name);

// True when a pattern of `allowed` matches `name` (resolved first; patterns used as written).
bool allowed_tools_contains(std::string_view name, const std::vector<std::string>& allowed);

// True when a refused call of `name` (resolved) may be offered to a human as "Allow once":
// built-in names, names beginning "mcp_" or "a2a_", and tools an enabled skill provides.
bool may_request_tool_grant(std::string_view name,
                            const std::function<bool(std::string_view)>& skill_provides);

// {"detail":…,"error_kind":"tool_patch_mismatch","tool_name":…} as compact JSON.
std::string record_tool_patch_mismatch(std::string_view tool_name, std::string_view detail);

struct ToolGateCounters {
  std::atomic<std::uint64_t> patch_mismatch_denials{0};
  std::atomic<std::uint64_t> allow_once_granted{0};
  std::atomic<std::uint64_t> allow_once_denied{0};
};

// The process-wide counters of the capability gate, for the metrics endpoint.
ToolGateCounters& tool_gate_counters();

// nullopt, or the violation text for a URL that carries credentials.
std::optional<std::string> check_net_taint(std::string_view url);

}  // namespace velmiros::runtime
