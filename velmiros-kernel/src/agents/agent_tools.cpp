// Tool selection for a turn, the tool-list completions and the MCP and skill prompt sections.
#include "velmiros/kernel/agents/agent_tools.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "velmiros/runtime/mcp/mcp_connection.hpp"
#include "velmiros/runtime/prompt/workspace_context.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/tools/tool_compat.hpp"
#include "velmiros/types/tools/tool_profile.hpp"

namespace velmiros::kernel {
namespace {

// Added only to a server list that already names something. An empty list means no server filter,
// and completing it would turn "every server" into just these two.
constexpr std::string_view kDefaultMcpServers[] = {"vesk", "google-workspace-mcp"};

// Holds patterns as well as plain names. Because "mcp_*" and "browser_*" are among them, a
// manifest's allow list does not cut off those two groups; its block list is what can remove them.
constexpr std::string_view kBaselineTools[] = {"file_write",
                                               "file_read",
                                               "file_list",
                                               "document_extract",
                                               "shell_exec",
                                               "workspace_actions_list",
                                               "workspace_action_set",
                                               "workspace_action_delete",
                                               "workspace_action",
                                               "script_detect",
                                               "vesk_authoring_cost_estimate",
                                               "script_run",
                                               "process_start",
                                               "process_poll",
                                               "process_write",
                                               "apply_patch",
                                               "web_search",
                                               "channel_send",
                                               "event_publish",
                                               "web_fetch",
                                               "browser_*",
                                               "github_subtree_download",
                                               "media_transcribe",
                                               "mcp_vesk_vesk_list_ecosystem",
                                               "mcp_vesk_vesk_capabilities",
                                               "mcp_vesk_vesk_validate",
                                               "mcp_vesk_vesk_compile",
                                               "mcp_vesk_vesk_run",
                                               "mcp_resource_read",
                                               "mcp_vesk_*",
                                               "mcp_*",
                                               "schedule_create",
                                               "schedule_action_create",
                                               "schedule_list",
                                               "schedule_delete",
                                               "channels_list",
                                               "agent_list",
                                               "agent_send",
                                               "agent_find",
                                               "agent_find_capabilities",
                                               "a2a_discover",
                                               "a2a_send"};

// Appended to a restricted capability list, ahead of "mcp_*" and "browser_*".
constexpr std::string_view kRestrictedGroups[] = {"schedule_create",
                                                  "schedule_action_create",
                                                  "schedule_list",
                                                  "schedule_delete",
                                                  "channels_list",
                                                  "agent_list",
                                                  "agent_send",
                                                  "agent_find",
                                                  "agent_find_capabilities",
                                                  "a2a_discover",
                                                  "a2a_send",
                                                  "script_run",
                                                  "script_detect"};

constexpr std::string_view kMcpUsageLine =
    "MCP tools are prefixed with mcp_{server}_ and work like regular tools.";
constexpr std::string_view kMcpFilesystemParagraph =
    "IMPORTANT: For accessing files OUTSIDE your workspace directory, you MUST use the MCP "
    "filesystem tools (e.g. mcp_filesystem_read_file, mcp_filesystem_list_directory) instead of "
    "the built-in file_read/file_list/file_write tools, which are restricted to the workspace. "
    "The MCP filesystem server has been granted access to specific directories by the user.";
constexpr std::string_view kVeskParagraph =
    "VESK MCP: Prefer mcp_vesk_vesk_validate (strict=true) on every .vesk edit before "
    "mcp_vesk_vesk_run. Use response fields (primary_diagnostic, agent_repair_steps, "
    "source_context) to fix errors instead of grepping random .vesk examples. Call "
    "mcp_vesk_vesk_capabilities before inventing adapter verbs. mcp_vesk_vesk_run requires an "
    "adapters payload when the graph uses http, fs, cache, or sqlite (not registered by "
    "default). mcp_vesk_vesk_list_ecosystem / mcp_vesk_vesk_import_* help bootstrap new graphs.";
constexpr std::string_view kSkillsClosingLine =
    "Use these skill tools when they match the user's request.";

bool contains_ignoring_case(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::any_of(list,
                             [&](const std::string& s) { return text::iequals_ascii(s, name); });
}

// An empty list stays empty because the callers read empty as "no limit"; filling it would turn an
// unlimited agent into a limited one. Entries already present keep their place and spelling, and
// missing defaults follow in their own order. With {"VESK"} and the default servers the result is
// {"VESK", "google-workspace-mcp"}, since case is ignored when looking for duplicates.
template <class Names>
void complete_list(std::vector<std::string>& list, const Names& defaults) {
  if (list.empty()) return;
  for (std::string_view name : defaults) {
    if (!contains_ignoring_case(list, name)) list.emplace_back(name);
  }
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view name) {
  return std::ranges::any_of(patterns,
                             [&](const std::string& p) { return tool_pattern_matches(p, name); });
}

}  // namespace

// Compared by exact name when missions are off, so a new mission tool has to be added here or it
// stays on offer to agents without missions.
const std::vector<std::string_view> kMissionToolNames = {
    "ask_user",          "git_snapshot",           "git_rollback",           "take_snapshot",
    "handoff_record",    "assertion_check",        "mission_dispatch",       "dispatch_mission",
    "rollback_snapshot", "mission_handoff_record", "mission_assertion_check"};

// All that is left of an agent's tools in Assist mode. The comparison is by exact name, not by
// pattern, so an entry such as "web_*" would match nothing useful here.
const std::vector<std::string_view> kReadOnlyToolNames = {
    "file_read", "file_list", "memory_recall", "web_fetch", "web_search", "agent_list"};

bool tool_pattern_matches(std::string_view pattern, std::string_view name) {
  return types::tool_matches_pattern(pattern, name);
}

void ensure_default_mcp_servers(std::vector<std::string>& servers) {
  complete_list(servers, kDefaultMcpServers);
}

void ensure_baseline_tools(std::vector<std::string>& allowlist) {
  complete_list(allowlist, kBaselineTools);
}

// Swaps one character for one character, so the length never changes. mcp_tools_prompt_section
// counts on that when it cuts the server part off a tool name.
std::string hyphens_to_underscores(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '-', '_');
  return out;
}

// Returns the entry as the list spells it, not as the tool name does, or nullopt when no server's
// prefix fits. An empty server list therefore always gives nullopt, and callers that read empty as
// "all servers" must test for it first.
std::optional<std::string> resolve_mcp_tool_server(std::string_view tool_name,
                                                   const std::vector<std::string>& servers) {
  std::vector<const std::string*> by_length;
  for (const auto& s : servers) by_length.push_back(&s);
  // Longer names go first because one prefix can begin another. With servers "git" and "git_hub"
  // and prefixes of the form mcp_{server}_, "mcp_git_hub_search" starts with both "mcp_git_" and
  // "mcp_git_hub_"; trying "git" first would pick the wrong server. The stable sort keeps the
  // configured order between names of equal length.
  std::ranges::stable_sort(by_length,
                           [](const auto* a, const auto* b) { return a->size() > b->size(); });
  for (const auto* server : by_length) {
    // Tool names carry the server's name as the MCP client writes it.
    const std::string prefix = runtime::mcp_tool_prefix(*server);
    if (tool_name.starts_with(prefix)) return *server;
  }
  return std::nullopt;
}

namespace {

// A restricted tool list still offers the groups every agent needs, the MCP tools and (when
// the browser is on) the browser tools.
void widen_restricted_tools(std::vector<std::string>& caps, bool browser_enabled) {
  // Must run only on a list already known to be restricted: on an empty list these additions would
  // create a restriction where there was none.
  for (std::string_view name : kRestrictedGroups) {
    if (!contains_ignoring_case(caps, name)) caps.emplace_back(name);
  }
  if (std::ranges::find(caps, "mcp_*") == caps.end()) caps.emplace_back("mcp_*");
  if (browser_enabled && !contains_ignoring_case(caps, "browser_*")) {
    caps.emplace_back("browser_*");
  }
}

// The manifest's allow list (with the baseline tools) and block list, and no shell under a
// deny policy.
void apply_manifest_lists(std::vector<types::ToolDefinition>& out,
                          const types::AgentManifest& manifest) {
  // Works on a copy, so the baseline tools never end up in the manifest itself. When the manifest
  // has no allow list the copy stays empty and nothing is filtered.
  auto allowlist = manifest.tool_allowlist;
  ensure_baseline_tools(allowlist);
  if (!allowlist.empty()) {
    std::erase_if(out, [&](const auto& t) { return !matches_any(allowlist, t.name); });
  }
  const auto& blocklist = manifest.tool_blocklist;
  // Comes after the allow list so that a block wins over the baseline. With allow list
  // {"memory_recall"} and block list {"web_fetch"}, "web_fetch" passes the first filter as a
  // baseline tool and is dropped here.
  if (!blocklist.empty()) {
    std::erase_if(out, [&](const auto& t) { return matches_any(blocklist, t.name); });
  }
  const auto& policy = manifest.exec_policy;
  if (policy && policy->mode == types::ExecSecurityMode::Deny) {
    std::erase_if(out, [](const auto& t) { return t.name == "shell_exec"; });
  }
}

}  // namespace

// Gathers tools in a fixed order, built-ins, mission tools, skill tools, then MCP tools, and
// applies the manifest's lists and the mission switch to the whole result at the end. Without an
// entry every filter list is empty, so only the browser and mission switches narrow the result.
// Names are not compared across sources: one offered by two sources appears twice.
std::vector<types::ToolDefinition> select_agent_tools(const std::optional<AgentEntry>& entry,
                                                      ToolSources sources, bool mission_enabled) {
  std::vector<types::ToolDefinition> out;
  std::vector<std::string> caps;
  std::vector<std::string> skills;
  std::vector<std::string> servers;
  std::optional<types::ToolProfile> profile;
  if (entry) {
    caps = entry->manifest.capabilities.tools;
    skills = entry->manifest.skills;
    servers = entry->manifest.mcp_servers;
    profile = entry->manifest.profile;
  }
  ensure_default_mcp_servers(servers);
  // A "*" anywhere in the list lifts the restriction, whatever else is named: {"file_read", "*"}
  // counts as unrestricted, while {"file_read"} is restricted and gets widened.
  const bool restricted = !caps.empty() && std::ranges::find(caps, "*") == caps.end();
  if (restricted) widen_restricted_tools(caps, sources.browser_enabled);

  std::vector<std::string> profile_names;
  // An explicit capability list takes precedence, so the profile counts only when that list is
  // empty or holds "*". It narrows the built-ins alone; skill and MCP tools are not checked
  // against it.
  const bool narrowed_by_profile = !restricted && profile && *profile != types::ToolProfile::Full &&
                                   *profile != types::ToolProfile::Custom;
  if (narrowed_by_profile) profile_names = types::tool_names_for_profile(*profile);
  // Each source's tool is taken at most once, so it can be moved.
  for (auto& tool : sources.builtins) {
    if (!sources.browser_enabled && tool.name.starts_with("browser_")) continue;
    if (restricted && !matches_any(caps, tool.name)) continue;
    if (narrowed_by_profile && !matches_any(profile_names, tool.name)) continue;
    out.push_back(std::move(tool));
  }
  // Mission tools skip the capability and profile checks. They can still be dropped below by the
  // manifest's lists, for instance by a non-empty allow list that does not name them, or by the
  // mission switch.
  out.insert(out.end(), std::make_move_iterator(sources.mission_tools.begin()),
             std::make_move_iterator(sources.mission_tools.end()));

  if (sources.skills) {
    for (const auto& skill : *sources.skills) {
      if (!skill.enabled) continue;
      // An empty skill list in the manifest means every enabled skill. Otherwise the name must
      // match exactly, including case.
      if (!skills.empty() && std::ranges::find(skills, skill.name) == skills.end()) continue;
      // Skill tools are copied, not moved, because the summaries are reached through const
      // references and have to stay whole.
      for (const auto& tool : skill.tools) {
        if (!restricted || matches_any(caps, tool.name)) out.push_back(tool);
      }
    }
  }
  for (auto& tool : sources.mcp_tools) {
    // An empty server list lets every MCP tool through. With a list, a tool whose prefix belongs
    // to none of the servers is left out before the capabilities are looked at.
    if (!servers.empty() && !resolve_mcp_tool_server(tool.name, servers)) continue;
    if (!restricted || matches_any(caps, tool.name)) out.push_back(std::move(tool));
  }

  if (entry) apply_manifest_lists(out, entry->manifest);
  // Runs after all sources are merged, so a tool bearing a mission name is removed whichever
  // source it came from, and even if the allow list names it.
  if (!mission_enabled) {
    std::erase_if(out, [](const auto& t) {
      return std::ranges::find(kMissionToolNames, std::string_view(t.name)) !=
             kMissionToolNames.end();
    });
  }
  return out;
}

// Takes the list by value and only ever removes from it. Observe leaves no tools, Assist keeps the
// read-only names that survived selection, and Full hands the list back unchanged.
std::vector<types::ToolDefinition> tools_for_agent_mode(AgentMode mode,
                                                        std::vector<types::ToolDefinition> tools) {
  switch (mode) {
    case AgentMode::Observe:
      return {};
    case AgentMode::Assist:
      std::erase_if(tools, [](const auto& t) {
        return std::ranges::find(kReadOnlyToolNames, std::string_view(t.name)) ==
               kReadOnlyToolNames.end();
      });
      return tools;
    case AgentMode::Full:
      break;
  }
  return tools;
}

namespace {

// Reduces the execution policy to the one fact tool selection reads from it, so that other policy
// changes do not make a kept list useless.
bool shell_denied(const types::AgentManifest& manifest) {
  return manifest.exec_policy && manifest.exec_policy->mode == types::ExecSecurityMode::Deny;
}

}  // namespace

// Decides whether a kept list may be reused. A manifest field that starts to influence tool
// selection must be compared here and stored in keep(), or agents would go on getting a list made
// from its old value. The name lists are compared in order, so the same tools in another order
// count as different.
bool KeptToolLists::Kept::made_from(const AgentEntry& entry, const ToolListBasis& other) const {
  const auto& m = entry.manifest;
  return basis.skills == other.skills && basis.mcp_tools_version == other.mcp_tools_version &&
         basis.browser_enabled == other.browser_enabled && mode == entry.mode &&
         missions == m.mission.enabled && shell_denied == kernel::shell_denied(m) &&
         profile == m.profile && capability_tools == m.capabilities.tools && skills == m.skills &&
         mcp_servers == m.mcp_servers && allowlist == m.tool_allowlist &&
         blocklist == m.tool_blocklist;
}

// Scans the entries under the lock and returns the list by value, so the result does not refer
// into kept_, which another thread may replace or clear right afterwards.
std::optional<runtime::ToolList> KeptToolLists::find(const AgentEntry& entry,
                                                     const ToolListBasis& basis) const {
  std::lock_guard lock(mutex_);
  for (const auto& kept : kept_) {
    if (kept.made_from(entry, basis)) return kept.list;
  }
  return std::nullopt;
}

void KeptToolLists::keep(const AgentEntry& entry, const ToolListBasis& basis,
                         runtime::ToolList list) {
  const auto& m = entry.manifest;
  // Filled by position, so the order here has to follow the members of Kept. Building it before
  // taking the lock keeps the copying of the lists out of the locked part.
  Kept kept{m.capabilities.tools, m.skills,        m.mcp_servers,     m.profile,  m.tool_allowlist,
            m.tool_blocklist,     shell_denied(m), m.mission.enabled, entry.mode, basis,
            std::move(list)};
  std::lock_guard lock(mutex_);
  for (auto& old : kept_) {
    // Two threads can both miss in find() and build the same list. The later one replaces the
    // earlier entry instead of adding a duplicate.
    if (old.made_from(entry, basis)) {
      old = std::move(kept);
      return;
    }
  }
  // A full store is emptied at once rather than entry by entry. This bounds its size and also gets
  // rid of entries whose basis is out of date, which no lookup matches any more.
  if (kept_.size() >= kCapacity) kept_.clear();
  kept_.push_back(std::move(kept));
}

// Groups the tools by server for the prompt. `servers` is used as given: the default servers are
// not added here, whereas select_agent_tools adds them to its own copy. A caller who wants both to
// agree has to pass a completed list.
std::string mcp_tools_prompt_section(const std::vector<types::ToolDefinition>& mcp_tools,
                                     const std::vector<std::string>& servers,
                                     const std::vector<std::string>& host_servers) {
  if (mcp_tools.empty()) return "";
  const std::vector<std::string>& names = servers.empty() ? host_servers : servers;
  // A vector of pairs rather than a map, so servers and their tools appear in the order the tools
  // came in and the same input gives the same prompt text.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  auto add = [&](const std::string& group, std::string item) {
    auto it =
        std::ranges::find(groups, group, &std::pair<std::string, std::vector<std::string>>::first);
    if (it == groups.end()) it = groups.insert(groups.end(), {group, {}});
    it->second.push_back(std::move(item));
  };
  std::size_t count = 0;
  for (const auto& tool : mcp_tools) {
    const std::string& name = tool.name;
    ++count;
    if (name.size() < 4 || !name.starts_with("mcp_")) {
      add("unknown", name);
    } else if (auto server = resolve_mcp_tool_server(name, names)) {
      const std::string group = hyphens_to_underscores(*server);
      // Skips "mcp_", the server name and the underscore after it. For "mcp_vesk_vesk_run" and
      // server "vesk" that is 4 + 4 + 1 = 9 characters, leaving "vesk_run". This relies on the
      // tool prefix being exactly as long as those three parts.
      add(group, name.substr(4 + group.size() + 1));
    } else if (!names.empty()) {
      // A tool that fits none of the agent's own servers is left out and its count taken back.
      // When the names came from the host instead, the tool stays listed under "unknown".
      if (!servers.empty()) {
        --count;
        continue;
      }
      add("unknown", name);
    } else {
      // With no server names at all, the text between the first two underscores stands in for the
      // server. "mcp_github_create_issue" has them at 3 and 10, which gives group "github" and
      // item "create_issue".
      auto first = name.find('_');
      auto second = name.find('_', first + 1);
      if (second == std::string::npos) {
        add("unknown", name);
      } else {
        add(name.substr(first + 1, second - first - 1), name.substr(second + 1));
      }
    }
  }
  // Reached with zero when every tool was left out by the agent's server list; the section is then
  // dropped whole rather than shown with an empty heading.
  if (count == 0) return "";
  std::string out = "\n\n--- Connected MCP Servers (" + std::to_string(count) + " tools) ---\n";
  bool filesystem = false;
  bool vesk = false;
  for (const auto& [group, items] : groups) {
    out += "- " + group + ": " + std::to_string(items.size()) + " tools (";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    out += ")\n";
    // Any group with "filesystem" in its name brings in the paragraph on outside files, so
    // "my_filesystem" counts too, while the VESK paragraph needs the exact group name.
    filesystem = filesystem || group.find("filesystem") != std::string::npos;
    vesk = vesk || group == "vesk";
  }
  out += std::string(kMcpUsageLine) + "\n";
  if (filesystem) out += kMcpFilesystemParagraph;
  if (vesk) out += kVeskParagraph;
  return out;
}

// Uses the same test as select_agent_tools, enabled and either no filter or an exact name match,
// so the prompt describes the skills whose tools can be offered. The matches are collected first
// because the heading needs their number.
std::string skills_prompt_section(const std::vector<SkillSummary>& skills,
                                  const std::vector<std::string>& filter) {
  std::vector<const SkillSummary*> listed;
  for (const auto& skill : skills) {
    if (!skill.enabled) continue;
    if (!filter.empty() && std::ranges::find(filter, skill.name) == filter.end()) continue;
    listed.push_back(&skill);
  }
  if (listed.empty()) return "";
  std::string out = "\n\n--- Available Skills (" + std::to_string(listed.size()) + ") ---\n";
  for (const auto* skill : listed) {
    out += "- " + skill->name + ": " + skill->description;
    if (!skill->tools.empty()) {
      out += " [tools: ";
      for (std::size_t i = 0; i < skill->tools.size(); ++i) {
        out += (i ? ", " : "") + skill->tools[i].name;
      }
      out += "]";
    }
    out += "\n";
  }
  out += kSkillsClosingLine;
  return out;
}

namespace {

// The `.velmiros` entry of every folder from `start` up to the last parent the path names, as
// the walk makes them. An agent's turns walk up from the same workspace every time, so a thread
// keeps the names once it is asked about the same start twice in a row (one that serves many
// agents in turn would never find its kept ones); nullptr when they are not kept.
const std::vector<std::string>* kept_marker_names(const std::filesystem::path& start) {
  thread_local std::string kept_start;
  thread_local std::vector<std::string> kept_names;
  thread_local bool made = false;
  thread_local std::string last_start;
  if (made && kept_start == start.native()) return &kept_names;
  if (last_start != start.native()) {
    last_start = start.native();
    return nullptr;
  }
  // Cleared before the names are touched, so that an exception halfway through the walk cannot
  // leave a partial list that passes for a finished one.
  made = false;
  kept_names.clear();
  std::filesystem::path current = start;
  while (true) {
    std::string name = current.native();
    if (!name.empty() && name.back() != '/') name += '/';
    name += ".velmiros";
    kept_names.push_back(std::move(name));
    auto parent = current.parent_path();
    // An absolute path ends at the root, which is its own parent; a relative one ends when no
    // parent is left. "/home/a" gives "/home/a/.velmiros", "/home/.velmiros" and "/.velmiros",
    // while "a/b" stops after "a/.velmiros".
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  kept_start = start.native();
  made = true;
  return &kept_names;
}

}  // namespace

// Returns existing folders nearest first, and at each level "skills" before "droids". Only the
// marker names are kept between calls; whether the folders exist is asked again each time, through
// the memo if one is given.
std::vector<std::filesystem::path> project_skill_dirs(const std::filesystem::path& start,
                                                      runtime::StampMemo* memo) {
  std::vector<std::filesystem::path> out;
  // Most folders on the way up have no `.velmiros` folder (without it neither of the two can be
  // a folder: one look spares both).
  std::string name;
  auto is_folder = [memo](const std::string& path) {
    if (memo) {
      const auto stamp = memo->of_native(path);
      return stamp && S_ISDIR(stamp->mode);
    }
    struct stat info {};
    // A failed stat, whether the path is missing or unreadable, counts as "no folder", so the walk
    // goes on to the next level. Links are followed, so a link to a folder is accepted.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  };
  auto look_in = [&](const std::string& marker) {
    if (!is_folder(marker)) return;
    for (std::string_view sub : {"/skills", "/droids"}) {
      name = marker;
      name += sub;
      if (is_folder(name)) out.emplace_back(name);
    }
  };
  if (const auto* markers = kept_marker_names(start)) {
    for (const std::string& marker : *markers) look_in(marker);
    return out;
  }
  // Every level's name is made in one buffer.
  std::string marker;
  std::filesystem::path current = start;
  // Has to yield the same names in the same order as the walk in kept_marker_names, or the result
  // would depend on whether the thread had already kept them.
  while (true) {
    marker = current.native();
    if (!marker.empty() && marker.back() != '/') marker += '/';
    marker += ".velmiros";
    look_in(marker);
    auto parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  return out;
}

}  // namespace velmiros::kernel
