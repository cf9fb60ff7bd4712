// Tool selection of a turn: sticky workflow, allow list and the deterministic tool patch.
#include "velmiros/runtime/hardening/tool_selection.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "velmiros/runtime/hardening/step_tools.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// `erase_if` removes what its predicate accepts, hence the negation. The order of the names that
// stay is unchanged.
template <class Keep>
void keep_if(std::vector<std::string>& names, Keep keep) {
  std::erase_if(names, [&](const std::string& name) { return !keep(name); });
}

// An intersection that can only narrow: order and duplicates come from `names`, and an allowed
// name not in it is not added. An empty `allowed` leaves nothing.
std::vector<std::string> restrict_to(std::vector<std::string> names,
                                     const std::vector<std::string>& allowed) {
  const std::unordered_set<std::string> set(allowed.begin(), allowed.end());
  keep_if(names, [&](const std::string& name) { return set.contains(name); });
  return names;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Compares whole runs of word characters. In "use vesk" the run "use" fails, `start` moves to 4
// and "vesk" matches. In "mcp_vesk" the underscore belongs to the run, so "vesk" is not found
// there.
bool has_word(std::string_view text, std::string_view word) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (text.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Reads the stored state from an object or from an array. A missing member keeps its default, but
// one of the wrong type rejects the whole value, so a caller does not get a half-read state.
std::optional<WorkflowStickyState> workflow_sticky_state_from_json(
    const std::optional<nlohmann::json>& stored) {
  if (!stored) return std::nullopt;
  // The positional form lists the members in declaration order; each may be left off the end.
  static constexpr std::array<std::string_view, 5> kMembers = {
      "enabled", "tool_names", "reason", "expires_at_unix_ms", "clear_on_plain_chat"};
  json keyed;
  if (stored->is_array()) {
    // More elements than members cannot be assigned, so the array is refused. A shorter one such
    // as [true, ["web"]] sets `enabled` and `tool_names` and leaves the rest at their defaults.
    if (stored->size() > kMembers.size()) return std::nullopt;
    keyed = json::object();
    for (std::size_t i = 0; i < stored->size(); ++i) keyed[std::string(kMembers[i])] = (*stored)[i];
  } else if (!stored->is_object()) {
    return std::nullopt;
  }
  const json& value = stored->is_array() ? keyed : *stored;
  WorkflowStickyState state;
  if (auto it = value.find("enabled"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    state.enabled = it->get<bool>();
  }
  if (auto it = value.find("tool_names"); it != value.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const json& name : *it) {
      if (!name.is_string()) return std::nullopt;
      state.tool_names.push_back(name.get<std::string>());
    }
  }
  // Null means unset for the two optional members, `reason` and `expires_at_unix_ms`; for the
  // other three it is a type error.
  if (auto it = value.find("reason"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    state.reason = it->get<std::string>();
  }
  if (auto it = value.find("expires_at_unix_ms"); it != value.end() && !it->is_null()) {
    // A signed integer is accepted if it is not negative, since reading a negative one as unsigned
    // would turn it into a huge expiry. Fractions are refused.
    if (!it->is_number_unsigned()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    }
    state.expires_at_unix_ms = it->get<std::uint64_t>();
  }
  if (auto it = value.find("clear_on_plain_chat"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    state.clear_on_plain_chat = it->get<bool>();
  }
  return state;
}

// Writes the object form, leaving unset optional members out; the reader above takes their absence
// as unset.
nlohmann::json workflow_sticky_state_to_json(const WorkflowStickyState& state) {
  json value = {{"enabled", state.enabled},
                {"tool_names", state.tool_names},
                {"clear_on_plain_chat", state.clear_on_plain_chat}};
  if (state.reason) value["reason"] = *state.reason;
  if (state.expires_at_unix_ms) value["expires_at_unix_ms"] = *state.expires_at_unix_ms;
  return value;
}

void expire_workflow_sticky_state(std::optional<nlohmann::json>& stored, std::int64_t now_unix_ms) {
  if (!stored) return;
  const auto state = workflow_sticky_state_from_json(stored);
  // A value that cannot be read is dropped like an expired one, so it does not linger in storage.
  if (!state) {
    stored.reset();
    return;
  }
  // The state lasts through its expiry instant: with an expiry of 1000 it stays at 1000 and goes
  // at 1001. A negative clock is ruled out before the cast, which would otherwise make it a very
  // late time.
  if (state->expires_at_unix_ms && now_unix_ms >= 0 &&
      static_cast<std::uint64_t>(now_unix_ms) > *state->expires_at_unix_ms) {
    stored.reset();
  }
}

// The trimmed message must be the command and nothing else: " /Sticky ON " matches, "/sticky on
// please" does not.
StickyCommand sticky_command(std::string_view user_text) {
  const std::string text = text::to_ascii_lower(text::trim_white_space(user_text));
  if (text == "/sticky on" || text == "/workflow on") return StickyCommand::On;
  if (text == "/sticky off" || text == "/workflow off" || text == "/sticky clear" ||
      text == "/workflow clear") {
    return StickyCommand::Off;
  }
  return StickyCommand::None;
}

WorkflowStickyState sticky_state_for_slash_on(
    const std::vector<types::ToolDefinition>& available_tools) {
  // A core-set request always resolves to a list: the agent's core tools in its own order.
  auto resolved = resolve_step_tools(available_tools, std::nullopt, {.core_set = true});
  auto* list = std::get_if<StepToolResolution::List>(&resolved.value);
  return WorkflowStickyState{
      .enabled = true,
      .tool_names = list ? std::move(list->names) : std::vector<std::string>{},
      .reason = "slash_on"};
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<std::string>& deterministic_tool_set() {
  // The same core set as a step's tools: one list, so that the two cannot drift.
  static const std::vector<std::string> names(kCoreToolSet.begin(), kCoreToolSet.end());
  return names;
}

// The patch is on by default: an unset variable does not disable it, only a value that reads as
// false.
bool infer_tool_patch_disabled(const EnvLookup& env) {
  const auto value = env("VELMIR_INFER_TOOL_PATCH");
  return value && is_falsy_switch_value(*value);
}

bool d_gate_matches(std::string_view text, const EnvLookup& env) {
  std::vector<std::string> patterns;
  const auto configured = env("VELMIR_INFER_D_GATE_PATTERNS");
  // A setting that is not blank replaces the default patterns and does not add to them. A lone
  // comma therefore yields two empty patterns, which are skipped below, and the gate matches
  // nothing.
  if (configured && !text::trim_white_space(*configured).empty()) {
    std::string_view rest = *configured;
    while (true) {
      const std::size_t comma = rest.find(',');
      // At the last item `comma` is `npos`, and `substr` then takes all that is left, so the text
      // after the final comma is kept as well.
      patterns.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    patterns = {".vesk", "vesk", "mcp_vesk", "mcp_vesk_"};
  }
  const std::string lower = text::to_ascii_lower(text);
  for (const std::string& raw : patterns) {
    const std::string pattern = text::to_ascii_lower(text::trim_white_space(raw));
    if (pattern.empty()) continue;
    // "vesk" must stand as a word of its own, while any other pattern may occur anywhere.
    // "mcp_vesk_run" is thus matched through "mcp_vesk", not through "vesk".
    if (pattern == "vesk" ? has_word(lower, pattern) : lower.find(pattern) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void apply_sticky_tool_restriction(std::vector<std::string>& names,
                                   const std::optional<WorkflowStickyState>& sticky) {
  if (!sticky || !sticky->active()) return;
  names = restrict_to(std::move(names), sticky->tool_names);
}

// Narrows `available` by the allow list, the sticky state and, when the user's text matches the
// gate, the core set. Each step is an intersection, so no step can bring back a name an earlier
// one removed, and the order of `available` holds.
std::vector<std::string> effective_tool_names(
    bool tools_suppressed, const std::vector<std::string>& available, std::string_view user_text,
    const std::optional<std::vector<std::string>>& allow_list,
    const std::optional<WorkflowStickyState>& sticky, const EnvLookup& env) {
  if (tools_suppressed) return {};
  std::vector<std::string> names = available;
  if (allow_list) names = restrict_to(std::move(names), *allow_list);
  apply_sticky_tool_restriction(names, sticky);
  if (!infer_tool_patch_disabled(env) && d_gate_matches(user_text, env)) {
    return restrict_to(std::move(names), deterministic_tool_set());
  }
  return names;
}

// Applies the same sticky and gate steps as `effective_tool_names`, without suppression or an
// allow list. `patch` is set exactly when the gate matched, even if the restriction removed no
// name; without a last user text the gate is not tried.
PlannerToolPatch planner_tool_patch(const std::vector<std::string>& available,
                                    const std::optional<std::string>& last_user_text,
                                    const std::optional<WorkflowStickyState>& sticky,
                                    const EnvLookup& env) {
  PlannerToolPatch result{available, std::nullopt};
  apply_sticky_tool_restriction(result.names, sticky);
  if (infer_tool_patch_disabled(env) || !last_user_text || !d_gate_matches(*last_user_text, env)) {
    return result;
  }
  result.names = restrict_to(std::move(result.names), deterministic_tool_set());
  result.patch = json{{"mode", "deterministic"}};
  return result;
}

// The result follows the order of `definitions`, not of `names`, and a name without a definition
// is ignored.
std::vector<types::ToolDefinition> select_tool_definitions(
    const std::vector<types::ToolDefinition>& definitions, const std::vector<std::string>& names) {
  const std::unordered_set<std::string> wanted(names.begin(), names.end());
  std::vector<types::ToolDefinition> selected;
  for (const auto& definition : definitions) {
    if (wanted.contains(definition.name)) selected.push_back(definition);
  }
  return selected;
}

ToolList select_tool_list(const ToolList& definitions, const std::vector<std::string>& names) {
  // No names (a turn whose tools are suppressed) select none: no definition is looked up.
  if (names.empty() && !definitions.empty()) return {};
  const std::unordered_set<std::string> wanted(names.begin(), names.end());
  const bool all = std::ranges::all_of(
      definitions, [&](const types::ToolDefinition& tool) { return wanted.contains(tool.name); });
  // When nothing would be filtered out, the given list is returned as it is and no filtered one is
  // built.
  if (all) return definitions;
  return select_tool_definitions(definitions, names);
}

// The more specific key wins by being present, whatever its value; `tool_surface` is consulted
// only when it is absent.
std::optional<nlohmann::json> infer_tool_surface(const types::ManifestMetadata& metadata) {
  if (auto it = metadata.find("vesk_tool_surface"); it != metadata.end()) return it->second;
  if (auto it = metadata.find("tool_surface"); it != metadata.end()) return it->second;
  return std::nullopt;
}

}  // namespace velmiros::runtime
