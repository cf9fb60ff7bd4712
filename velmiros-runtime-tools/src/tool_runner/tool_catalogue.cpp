// The built-in tool catalogue, read from its data once per process and copied per caller.
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "velmiros/runtime/tool_runner/tool_names.hpp"
#include "velmiros/runtime/tool_runner/tool_registry.hpp"

namespace velmiros::runtime {
namespace {

#include "tool_catalogue_data.inc"

const std::vector<types::ToolDefinition>& catalogue() {
  static const std::vector<types::ToolDefinition> definitions = [] {
    std::vector<types::ToolDefinition> list;
    // The parsed data is taken apart: each definition takes its texts and schema from it.
    auto parsed = nlohmann::json::parse(kBuiltinToolCatalogueJson);
    list.reserve(parsed.size());
    for (auto& entry : parsed) {
      types::ToolDefinition definition;
      definition.name = std::move(entry.at("name").get_ref<std::string&>());
      definition.description = std::move(entry.at("description").get_ref<std::string&>());
      definition.input_schema = std::move(entry.at("input_schema"));
      list.push_back(std::move(definition));
    }
    return list;
  }();
  return definitions;
}

struct FamilyRule {
  std::string_view prefix;  // a whole name when `exact`
  bool exact;
  std::string_view family;
};

// Prefix rules first, then whole names; the first match decides.
constexpr FamilyRule kFamilies[] = {
    {"file_", false, "files"},
    {"apply_patch", true, "files"},
    {"document_extract", true, "documents"},
    {"spreadsheet_build", true, "documents"},
    {"github_subtree_download", true, "documents"},
    {"web_", false, "web"},
    {"shell_exec", true, "shell"},
    {"script_", false, "shell"},
    {"process_", false, "shell"},
    {"docker_exec", true, "shell"},
    {"workspace_action", false, "workspace"},
    {"memory_", false, "memory"},
    {"knowledge_", false, "memory"},
    {"agent_", false, "agents"},
    {"task_", false, "agents"},
    {"orchestration_shared_merge", true, "agents"},
    {"hand_", false, "agents"},
    {"event_publish", true, "schedules"},
    {"schedule_", false, "schedules"},
    {"cron_", false, "schedules"},
    {"location_get", true, "schedules"},
    {"a2a_", false, "schedules"},
    {"hermes_a2a_status", true, "schedules"},
    {"browser_", false, "browser"},
    {"image_", false, "media"},
    {"media_", false, "media"},
    {"text_to_speech", true, "media"},
    {"speech_to_text", true, "media"},
    {"canvas_present", true, "media"},
    {"channel", false, "channels"},
    {"email_", false, "channels"},
    {"mcp_resource_read", true, "channels"},
    {"system_time", true, "channels"},
    {"operator_terminal_snapshot", true, "terminal"},
    {"terminal_propose_command", true, "terminal"},
    {"mission_", false, "missions"},
    {"git_", false, "missions"},
    {"ask_user", true, "missions"},
    {"vesk_authoring_cost_estimate", true, "language"},
};

constexpr std::array<std::string_view, 6> kSubAgentTools{
    "agent_send",       "agent_spawn",     "agent_delegate",
    "agent_map_reduce", "agent_supervise", "agent_coordinate",
};

bool is_sub_agent_tool(std::string_view name) {
  switch (name.size()) {
    case 10:
    case 11:
    case 14:
    case 15:
    case 16:
      return std::find(kSubAgentTools.begin(), kSubAgentTools.end(), name) != kSubAgentTools.end();
    default:
      return false;
  }
}

}  // namespace

std::vector<types::ToolDefinition> builtin_tool_definitions() {
  return catalogue();
}

std::vector<types::ToolDefinition> available_tool_definitions() {
  // The tools' handlers are fixed tables of the program, so the list is made once.
  static const std::vector<types::ToolDefinition> available = [] {
    std::vector<types::ToolDefinition> list;
    for (const auto& definition : catalogue()) {
      if (is_tool_family_built(definition.name)) list.push_back(definition);
    }
    return list;
  }();
  return available;
}

std::string_view tool_family(std::string_view name) {
  // The rules first: a name no rule takes has no family whether or not it is a tool, and the
  // bundled skills' texts, whose words boot asks about, are mostly such names; the catalogue is
  // then parsed by the first name that needs it, not while the daemon starts.
  std::string_view family;
  for (const auto& rule : kFamilies) {
    if (rule.exact ? name == rule.prefix : name.starts_with(rule.prefix)) {
      family = rule.family;
      break;
    }
  }
  if (family.empty()) return {};
  const bool known =
      is_builtin_tool_name(name) || std::any_of(catalogue().begin(), catalogue().end(),
                                                [name](const types::ToolDefinition& definition) {
                                                  return definition.name == name;
                                                });
  return known ? family : std::string_view{};
}

bool is_tool_family_built(std::string_view name) {
  return tools::find_tool(name) != nullptr;
}

bool tool_awaits_handler(std::string_view name) {
  // As the dispatcher decides: without a handler, a browser tool or a tool of a built-in
  // family is refused for its missing handler, before the MCP servers and skills are asked.
  if (is_tool_family_built(name)) return false;
  return name.starts_with("browser_") || !tool_family(name).empty();
}

std::vector<std::string> tools_with_handlers(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  kept.reserve(names.size());
  for (const auto& name : names) {
    if (!tool_awaits_handler(name)) kept.push_back(name);
  }
  return kept;
}

bool names_tool_awaiting_handler(std::string_view text) {
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    const auto word = text.substr(i, end - i);
    // Every tool name holds a "_" but a few; those few all have handlers.
    if (word.find('_') != std::string_view::npos && tool_awaits_handler(word)) return true;
    i = end;
  }
  return false;
}

namespace {

// The number of a numbered list item ("12. text"), and where its text starts.
std::optional<std::pair<unsigned, std::size_t>> list_item_number(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && digits < 6 && line[digits] >= '0' && line[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || line.substr(digits, 2) != ". ") return std::nullopt;
  unsigned number = 0;
  for (std::size_t i = 0; i < digits; ++i) number = number * 10 + unsigned(line[i] - '0');
  return std::pair{number, digits};
}

}  // namespace

std::string without_lines_naming_tools_awaiting_handlers(std::string_view text) {
  std::vector<std::string> kept;
  bool dropped = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = text.substr(start, end - start);
    if (names_tool_awaiting_handler(line)) {
      dropped = true;
    } else {
      kept.emplace_back(line);
    }
    start = end + 1;
  }
  if (!dropped) return std::string(text);
  std::string out;
  // The number of the list item just above, when the line above is one (a plain pair: GCC's
  // optimiser takes an optional's value here for possibly unset).
  bool after_item = false;
  unsigned previous = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto& line = kept[i];
    if (auto item = list_item_number(line)) {
      const unsigned number = after_item ? previous + 1 : item->first;
      line = std::to_string(number) + line.substr(item->second);
      previous = number;
      after_item = true;
    } else {
      after_item = false;
    }
    if (i > 0) out += '\n';
    out += line;
  }
  return out;
}

void filter_tool_definitions(std::vector<types::ToolDefinition>& tools) {
  std::erase_if(tools, [](const types::ToolDefinition& definition) {
    return is_sub_agent_tool(definition.name);
  });
}

void narrow_tools_for_adaptive_step(std::vector<types::ToolDefinition>& tools,
                                    const std::optional<std::vector<std::string>>& tool_allowlist,
                                    bool allow_subagents) {
  if (tool_allowlist && !tool_allowlist->empty()) {
    const auto& allowed = *tool_allowlist;
    std::erase_if(tools, [&allowed](const types::ToolDefinition& definition) {
      return std::find(allowed.begin(), allowed.end(), definition.name) == allowed.end();
    });
  }
  if (!allow_subagents) filter_tool_definitions(tools);
}

namespace {

// Reading the web, the list of agents, hands and channels, sending on a configured channel or
// mail account, the clock: none of these asks who is calling. Every other built-in works on the
// caller's files, commands, memory, tasks, schedules, browser or terminal.
constexpr std::string_view kOutsideTurnTools[] = {
    "web_fetch",
    "web_search",
    "agent_list",
    "agent_find",
    "agent_find_capabilities",
    "agent_pool_list",
    "channels_list",
    "channel_send",
    "location_get",
    "hand_list",
    "hand_status",
    "a2a_discover",
    "a2a_discover_hermes",
    "hermes_a2a_status",
    "system_time",
    "email_send",
    "email_read",
    "email_search",
    "email_reply",
    "mcp_resource_read",
};

}  // namespace

bool builtin_tool_runs_outside_turn(std::string_view name) {
  return std::find(std::begin(kOutsideTurnTools), std::end(kOutsideTurnTools), name) !=
         std::end(kOutsideTurnTools);
}

std::string turn_only_tool_refusal(std::string_view name) {
  return "Tool '" + std::string(name) +
         "' runs only inside an agent's turn: it needs the calling agent (its workspace, "
         "commands, memory or approvals), which a call to this endpoint does not have. Ask an "
         "agent to use it; tools/list names the tools this endpoint runs.";
}

}  // namespace velmiros::runtime
