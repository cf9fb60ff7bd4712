// The "## Your Tools" section: granted tools by category with a one-line hint each.
#include "velmiros/runtime/prompt/tools_section.hpp"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {
namespace {

// Both prefixes begin with "mcp_", so a tool that carries one falls into the "MCP" category unless
// the category table names it. They differ right after "mcp_", so no name can match both; the
// subtraction in mcp_summary relies on that.
constexpr std::string_view kVeskPrefix = "mcp_vesk_";
constexpr std::string_view kGoogleWorkspacePrefix = "mcp_google_workspace_mcp_";
// An MCP group of more tools than this is shown as counts.
constexpr std::size_t kMcpListLimit = 24;
// The summary is only built for groups above kMcpListLimit, so as long as this stays below that
// limit there are more tools than examples and the closing "…" holds true.
constexpr std::size_t kMcpExamples = 8;

// The initializer_list does not own its names. Their backing array lives as long as the Category
// it initialises, which is the whole program for the table below; a copy taken from a short-lived
// Category would be left pointing at nothing.
struct Category {
  std::string_view name;
  std::initializer_list<std::string_view> tools;
};

// Looked up by exact name, first match wins. The order of rows and names does not affect the
// prompt, because build_tools_section sorts the headings itself. A name that is missing here is
// sorted by its prefix or ends up under "Other".
const Category kCategories[] = {
    {"Files",
     {"file_read", "file_list", "file_move", "file_copy", "file_write", "file_delete",
      "file_search"}},
    {"Web", {"web_fetch", "web_search"}},
    {"Shell", {"shell_exec", "shell_background"}},
    {"Browser",
     {"browser_type", "browser_fill", "browser_wait", "browser_back", "browser_click",
      "browser_close", "browser_scroll", "browser_select", "browser_run_js", "browser_navigate",
      "browser_snapshot", "browser_evaluate", "browser_read_page", "browser_click_text",
      "browser_screenshot", "browser_session_start", "browser_session_status"}},
    {"Memory", {"memory_list", "memory_store", "memory_recall", "memory_delete"}},
    {"Agents", {"agent_send", "agent_list", "agent_kill", "agent_spawn"}},
    {"Media", {"tts_speak", "image_describe", "image_generate", "audio_transcribe"}},
    {"Docker", {"docker_run", "docker_exec", "docker_build"}},
    {"Scheduling & channels",
     {"cron_list", "cron_create", "cron_cancel", "schedule_list", "schedule_create",
      "schedule_delete", "schedule_action_create", "channels_list"}},
    {"Processes",
     {"script_run", "script_detect", "process_poll", "process_kill", "process_list",
      "process_start", "process_write", "workspace_action", "workspace_action_set",
      "workspace_actions_list", "workspace_action_delete"}},
};

// Matched on the full tool name and searched before the VESK hints. A tool without an entry is
// still listed, just without the parentheses, unless it has the VESK prefix, which always yields
// some hint.
const std::pair<std::string_view, std::string_view> kHints[] = {
    {"file_read", "read file contents"},
    {"file_list", "list directory contents"},
    {"file_move", "move or rename a file"},
    {"file_copy", "copy a file"},
    {"file_write", "create or overwrite a file"},
    {"file_delete", "delete a file"},
    {"file_search", "search files by name pattern"},
    {"apply_patch", "edit files using *** Begin Patch / *** End Patch format"},
    {"web_fetch", "fetch a URL and get its content as markdown"},
    {"web_search", "search the web for information"},
    {"shell_exec", "execute a shell command"},
    {"shell_background", "run a command in the background"},
    {"memory_list", "list stored memory keys"},
    {"memory_store", "save a key-value pair to memory"},
    {"memory_recall", "search memory for relevant context"},
    {"memory_delete", "delete a memory entry"},
    {"agent_send", "send a message to another agent"},
    {"agent_list", "list running agents"},
    {"agent_kill", "terminate an agent"},
    {"agent_spawn", "create a new agent"},
    {"tts_speak", "convert text to speech"},
    {"audio_transcribe", "transcribe audio to text"},
    {"image_generate", "generate an image from a prompt"},
    {"image_describe", "describe an image"},
    {"docker_run", "start a Docker container"},
    {"docker_build", "build a Docker image"},
    {"docker_exec", "run a command in a container"},
    {"cron_list", "list kernel cron jobs for this agent"},
    {"cron_create", "create a kernel cron job (VelmirOS scheduler)"},
    {"cron_cancel", "remove a kernel cron job by id"},
    {"schedule_list", "list this agent’s kernel scheduler jobs"},
    {"schedule_create",
     "register VelmirOS kernel recurring job (VESK program_path or agent_turn; not OS crontab)"},
    {"schedule_delete", "remove a kernel scheduler job by id"},
    {"schedule_action_create", "schedule a named workspace action on a recurring cadence"},
    {"channels_list", "list registered channel adapters for alerts"},
    {"script_run", "run a project script (.py/.sh/.ts/.js) — auto-picks venv / tsx / bun / deno"},
    {"script_detect", "detect which script to run in the workspace"},
    {"process_start", "start a long-running process (REPL, server)"},
    {"process_poll", "read stdout/stderr from a running process"},
    {"process_write", "write to a process's stdin"},
    {"process_kill", "terminate a running process"},
    {"process_list", "list active processes"},
    {"workspace_action", "execute a named action from velmiros.toml"},
    {"workspace_action_set", "create or update a named action in velmiros.toml"},
    {"workspace_actions_list", "list named actions from velmiros.toml"},
    {"workspace_action_delete", "delete a named action from velmiros.toml"},
    {"mcp_resource_read",
     "read MCP resource by URI (mcp_server + uri) e.g. vesk://authoring-cheatsheet on server vesk"},
    {"browser_navigate", "open a URL in the browser"},
    {"browser_click", "click an element by CSS selector (falls back to text match)"},
    {"browser_click_text", "click an element by its visible text (best for SPAs)"},
    {"browser_type", "type text into an input field by selector/name/placeholder"},
    {"browser_fill", "fill a form field by name/label/placeholder/testId (best for React forms)"},
    {"browser_screenshot", "capture a screenshot"},
    {"browser_read_page", "extract page content as text"},
    {"browser_snapshot", "accessibility snapshot: list all interactive elements with selectors"},
    {"browser_close", "close the browser session"},
    {"browser_scroll", "scroll the page"},
    {"browser_wait", "wait for an element to appear (default 15s for SPAs)"},
    {"browser_run_js", "run JavaScript on the page"},
    {"browser_evaluate", "run JavaScript on the page"},
    {"browser_select", "select a dropdown option"},
    {"browser_back", "go back to the previous page"},
    {"browser_session_start", "open or restart the browser in headless / headed / attach mode"},
    {"browser_session_status", "report current browser session mode"},
};

// Hints of the VESK language server's tools, by the rest of the name after "mcp_vesk_".
const std::pair<std::string_view, std::string_view> kVeskHints[] = {
    {"vesk_run", "compile and run VESK; pass adapters for http/fs/cache/sqlite when needed"},
    {"vesk_compile", "compile VESK source to IR JSON"},
    {"vesk_validate", "validate VESK source; fix using primary_diagnostic and agent_repair_steps"},
    {"vesk_capabilities",
     "list adapter verbs, strict contract, and mcp_resources URIs — use mcp_resource_read(vesk, "
     "uri) for vesk:// bodies"},
    {"vesk_security_report", "security / policy report for VESK source"},
    {"vesk_list_ecosystem", "list importable VESK starters from the ecosystem"},
    {"vesk_import_brenvik", "import a graph from Brenvik-style input"},
    {"vesk_import_agency_agent", "import a graph from agency-agent style input"},
    {"vesk_import_markdown", "import a graph from markdown description"},
    {"vesk_fitness_report", "stability / fitness report for an VESK file"},
    {"vesk_ir_diff", "diff IR between two VESK files"},
    {"vesk_ptc_signature_check", "PTC signature check on VESK source"},
    {"vesk_trace_export", "export trace JSONL to structured JSONL"},
    {"vesk_ptc_run", "run PTC suite on VESK"},
    {"vesk_ptc_health_check", "PTC health check"},
};

// Only the first byte is changed, and only when it is a to z, so empty text and text starting with
// a non-ASCII character come back as they were. Subtracting 32 turns 'a' (97) into 'A' (65); the
// cast is needed because the arithmetic is done in int.
std::string upper_first_ascii(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Stands in for the full list when the MCP group is large: counts per namespace and a few names,
// without hints, so the prompt stays short however many tools the servers offer.
std::string mcp_summary(const std::vector<std::pair<std::string, std::string_view>>& group) {
  std::size_t vesk = 0;
  std::size_t google = 0;
  for (const auto& [name, hint] : group) {
    if (name.starts_with(kVeskPrefix)) ++vesk;
    if (name.starts_with(kGoogleWorkspacePrefix)) ++google;
  }
  std::string out = fmt::format(
      "{} MCP tool(s) — **full definitions are attached for native tool calling**.\n- VESK "
      "(`mcp_vesk_*`): {}\n- Google Workspace (`mcp_google_workspace_mcp_*`): {}\n",
      group.size(), vesk, google);
  // The rest is found by subtraction and the line is dropped when it would be zero. With 30 tools,
  // 20 of them VESK and 6 Google Workspace, it reports 4. A name such as mcp_resource_read counts
  // here.
  if (vesk + google < group.size()) {
    out += fmt::format("- Other `mcp_*` namespaces: {}\n", group.size() - vesk - google);
  }
  out += "Examples: ";
  // Takes the first names in granted order, not a sample from each namespace, so all eight may
  // come from one server.
  for (std::size_t i = 0; i < group.size() && i < kMcpExamples; ++i) {
    if (i > 0) out += ", ";
    out += group[i].first;
  }
  out += " …";
  return out;
}

}  // namespace

// The returned view points at a string literal, so callers may keep it; build_tools_section uses
// it as a map key.
std::string_view tool_category(std::string_view tool_name) {
  for (const auto& category : kCategories) {
    for (auto tool : category.tools) {
      if (tool == tool_name) return category.name;
    }
  }
  // The prefix tests come after the table, so a name listed there keeps its own category even if
  // it starts with "mcp_" or "skill_".
  if (tool_name.starts_with("mcp_")) return "MCP";
  if (tool_name.starts_with("skill_")) return "Skills";
  return "Other";
}

// Returns an empty view when nothing is known about the tool, which the caller takes as "print the
// name alone". Like the categories, the hints are literals and outlive the call.
std::string_view tool_hint(std::string_view tool_name) {
  for (const auto& [name, hint] : kHints) {
    if (name == tool_name) return hint;
  }
  if (!tool_name.starts_with(kVeskPrefix)) return {};
  // The server prefix is cut off once, so "mcp_vesk_vesk_run" becomes "vesk_run", the form used as
  // key in kVeskHints.
  const std::string_view rest = tool_name.substr(kVeskPrefix.size());
  for (const auto& [name, hint] : kVeskHints) {
    if (name == rest) return hint;
  }
  // Reached only after the exact lookup failed, so the known importers keep their specific hints
  // and a new vesk_import_ tool still gets a fitting one.
  if (rest.starts_with("vesk_import_")) return "import a starter graph from the VESK ecosystem";
  return "VESK MCP tool (validate strict before run when editing graphs)";
}

// Caches the text of build_tools_section per list of names. This holds only while the text depends
// on nothing but those names; any further input to the build must also go into the key. The same
// names in another order form a different key.
std::string tools_section(const GrantedTools& granted_tools) {
  if (granted_tools.empty()) return {};
  // Each name with its length before it, so that two different lists never share a key.
  std::string key;
  // For example "ab", "c" gives "2:ab1:c" while "a", "bc" gives "1:a2:bc"; plain joining would
  // give "abc" for both.
  for (const auto& name : granted_tools) {
    key += std::to_string(name.size());
    key += ':';
    key += name;
  }
  // The mutex and the map are shared by all callers in the process, and the map may only be
  // touched with the mutex held.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::string> kept;
  constexpr std::size_t kKeptLists = 256;
  {
    // The lock ends with this block, so a slow build does not hold up other threads. The returned
    // string is copied while the lock is still held, so a later clear cannot affect it.
    std::lock_guard lock(mutex);
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  std::string section = build_tools_section(granted_tools);
  std::lock_guard lock(mutex);
  // At 256 entries everything is dropped at once instead of tracking which entry is oldest.
  // Clearing before the insert keeps the map from growing past that number.
  if (kept.size() >= kKeptLists) kept.clear();
  // Another thread may have built the same list in the meantime; its entry is then simply
  // overwritten. The key is moved because it is not used again, while the section is copied since
  // it is still to be returned.
  kept.insert_or_assign(std::move(key), section);
  return section;
}

// Does the actual work without a cache. Names are grouped first and printed afterwards, so granted
// order survives inside a category but not between categories.
std::string build_tools_section(const GrantedTools& granted_tools) {
  if (granted_tools.empty()) return {};
  // Tool names may come from MCP servers; each is kept on its line.
  std::map<std::string_view, std::vector<std::pair<std::string, std::string_view>>> groups;
  for (const auto& name : granted_tools) {
    // Category and hint are looked up with the raw name; only the printed copy goes through
    // single_line. A group is created by its first tool, so no heading appears without tools.
    groups[tool_category(name)].emplace_back(single_line(name), tool_hint(name));
  }
  std::string out = "## Your Tools\nYou have access to these capabilities:\n";
  // std::map walks the categories in byte order, for example "Agents" before "Browser", which
  // keeps the layout the same whatever order the tools were granted in.
  for (const auto& [category, tools] : groups) {
    out += "\n**" + upper_first_ascii(category) + "**: ";
    // A group of exactly 24 is still listed in full; 25 is the first size to be summarised. Other
    // categories are never shortened.
    if (category == "MCP" && tools.size() > kMcpListLimit) {
      out += mcp_summary(tools);
      continue;
    }
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) out += ", ";
      out += tools[i].first;
      // Gives entries such as "file_read (read file contents)". The view has to be turned into a
      // std::string before it can be joined with +.
      if (!tools[i].second.empty()) out += " (" + std::string(tools[i].second) + ")";
    }
  }
  return out;
}

// Tells whether a tool stays when the tool set is reduced. Four names are matched exactly and two
// MCP namespaces by prefix; everything else stays, so shell_background and mcp_resource_read
// return true.
bool survives_tool_strip(std::string_view tool_name) {
  if (tool_name == "web_search" || tool_name == "shell_exec" || tool_name == "channel_send" ||
      tool_name == "channel_stream") {
    return false;
  }
  return !tool_name.starts_with(kVeskPrefix) && !tool_name.starts_with(kGoogleWorkspacePrefix);
}

// Forwards to the overload above by name alone, so both forms always agree and the other fields of
// the definition play no part.
bool survives_tool_strip(const types::ToolDefinition& tool) {
  return survives_tool_strip(tool.name);
}

}  // namespace velmiros::runtime
