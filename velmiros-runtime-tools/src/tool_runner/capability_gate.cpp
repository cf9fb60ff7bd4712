// Capability exemptions, pattern matching, the grant store and the network taint check.
#include "velmiros/runtime/tool_runner/capability_gate.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tool_runner/tool_names.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/tools/tool_compat.hpp"

namespace velmiros::runtime {
namespace {

// Built on first use, so it does not depend on the order in which static objects of other files
// are set up.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::tool_runner");
  return log;
}

// Matched whole, not as prefixes, and after the name has been resolved, so entries must be in
// resolved form.
constexpr std::array<std::string_view, 13> kExemptNames{
    "script_run",           "script_detect",           "process_start",
    "process_poll",         "process_write",           "process_kill",
    "process_list",         "image_analyze",           "workspace_action",
    "workspace_action_set", "workspace_action_delete", "workspace_actions_list",
    "mcp_resource_read",
};

}  // namespace

std::string_view tool_grant_scope_text(ToolGrantScope scope) {
  return scope == ToolGrantScope::SessionTurn ? "SessionTurn" : "OnceOnly";
}

// Compares the name exactly and does not resolve it, so callers must use the same spelling as in
// record_grant. It only looks: a once-only grant stays live until consume_grant.
bool ToolGrantStore::has_live_grant(std::string_view tool_name) const {
  std::lock_guard lock(mutex_);
  return std::any_of(grants_.begin(), grants_.end(), [tool_name](const ToolGrant& grant) {
    return !grant.consumed && grant.tool_name == tool_name;
  });
}

// Keeps at most one live grant per tool. A once-only grant followed by a session grant is widened
// in place with the new use id and time; in the reverse order the session grant stays untouched,
// so a grant is never narrowed. Consumed entries are passed over, and a new grant is appended
// after them.
void ToolGrantStore::record_grant(std::string_view tool_name, std::string_view tool_use_id,
                                  ToolGrantScope scope) {
  std::lock_guard lock(mutex_);
  for (auto& grant : grants_) {
    if (grant.consumed || grant.tool_name != tool_name) continue;
    if (scope == ToolGrantScope::SessionTurn && grant.scope == ToolGrantScope::OnceOnly) {
      grant.scope = ToolGrantScope::SessionTurn;
      grant.tool_use_id = std::string(tool_use_id);
      grant.granted_at = std::chrono::system_clock::now();
    }
    return;
  }
  grants_.push_back({std::string(tool_name), std::string(tool_use_id),
                     std::chrono::system_clock::now(), scope, false});
}

void ToolGrantStore::consume_grant(std::string_view tool_name) {
  std::lock_guard lock(mutex_);
  for (auto& grant : grants_) {
    if (grant.consumed || grant.tool_name != tool_name) continue;
    // A session grant is found but left live, so it covers further calls until clear. Without a
    // live grant nothing happens.
    if (grant.scope == ToolGrantScope::OnceOnly) grant.consumed = true;
    return;
  }
}

void ToolGrantStore::clear() {
  std::lock_guard lock(mutex_);
  grants_.clear();
}

std::vector<ToolGrant> ToolGrantStore::grants() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk it while other threads change the store.
  return grants_;
}

bool is_capability_exempt_tool(std::string_view name) {
  name = resolve_tool_name(name);
  if (name.starts_with("file_") || name.starts_with("web_")) return true;
  // Answers for every browser tool at once: filling fields and running scripts need a grant, the
  // rest do not.
  if (name.starts_with("browser_")) return name != "browser_fill" && name != "browser_run_js";
  if (name.starts_with("mcp_vesk_")) return true;
  return std::find(kExemptNames.begin(), kExemptNames.end(), name) != kExemptNames.end();
}

// Only the name is resolved; the patterns are used as written. An empty list allows nothing.
bool allowed_tools_contains(std::string_view name, const std::vector<std::string>& allowed) {
  name = resolve_tool_name(name);
  return std::any_of(allowed.begin(), allowed.end(), [name](const std::string& pattern) {
    return types::tool_matches_pattern(pattern, name);
  });
}

bool may_request_tool_grant(std::string_view name,
                            const std::function<bool(std::string_view)>& skill_provides) {
  name = resolve_tool_name(name);
  if (is_builtin_tool_name(name)) return true;
  if (name.size() >= 4 && (name.starts_with("mcp_") || name.starts_with("a2a_"))) return true;
  // An empty std::function throws when called, so it is tested first; without one, a name not
  // accepted above is refused.
  return skill_provides && skill_provides(name);
}

std::string record_tool_patch_mismatch(std::string_view tool_name, std::string_view detail) {
  nlohmann::json object = {{"detail", std::string(detail)},
                           {"error_kind", "tool_patch_mismatch"},
                           {"tool_name", std::string(tool_name)}};
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ToolGateCounters& tool_gate_counters() {
  static ToolGateCounters counters;
  return counters;
}

std::optional<std::string> check_net_taint(std::string_view url) {
  // Written in lower case because they are searched for in the lowered address. The match is on
  // any substring, so "Access_Token=x" is caught by "token=".
  static constexpr std::array<std::string_view, 6> kPatterns{
      "api_key=", "apikey=", "token=", "secret=", "password=", "authorization:"};
  const std::string lowered = text::unicode_lower(url);
  for (auto pattern : kPatterns) {
    if (lowered.find(pattern) == std::string::npos) continue;
    std::string violation =
        "taint violation: label 'Secret' from source 'llm_tool_call' is not allowed to reach "
        "sink 'net_fetch'";
    // The address holds a secret: the line shows it without its user part and query values.
    const std::string shown = base::url_for_log(url);
    // The cut at 80 bytes is moved back to a character boundary, so the log never gets half a
    // character.
    logger().warn(
        "Net fetch taint check failed",
        {{"url", shown.substr(0, text::floor_char_boundary(shown, 80))}, {"violation", violation}});
    // The first pattern found ends the search, so an address with several gives one warning. The
    // returned text names no part of the address.
    return violation;
  }
  return std::nullopt;
}

}  // namespace velmiros::runtime
