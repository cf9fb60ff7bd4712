// The tools an agent's turn offers its model: the tool-name pattern match, the lists every
// restricted agent keeps (default MCP servers, baseline tools), the selection over the built-in,
// mission, skill and MCP tools narrowed by the manifest, the narrowing by agent mode, and the
// prompt sections that describe the MCP tools and skills.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/runtime/llm/tool_list.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {
class StampMemo;
}

namespace velmiros::kernel {

// What the selection needs to know of one installed skill.
struct SkillSummary {
  std::string name;
  std::string description;
  bool enabled = true;
  std::vector<types::ToolDefinition> tools;
  std::filesystem::path path;  // where the skill is installed
};

// Where the tools of a turn come from. Each tool list is the caller's copy; the skills'
// summaries are read in place (they are shared by the turns of one skill registry).
struct ToolSources {
  std::vector<types::ToolDefinition> builtins;
  std::vector<types::ToolDefinition> mission_tools;
  std::shared_ptr<const std::vector<SkillSummary>> skills;  // none when null
  // Named "mcp_<server with _ for ->_<tool>", of every connected server.
  std::vector<types::ToolDefinition> mcp_tools;
  bool browser_enabled = false;
};

// Names that the mission switch removes when it is off.
extern const std::vector<std::string_view> kMissionToolNames;
// What the assist mode keeps.
extern const std::vector<std::string_view> kReadOnlyToolNames;

// The tool-name match of the record layer (ASCII case ignored, the pattern trimmed of white
// space, every "*" matching any run), used for the capability lists, presets and tool lists.
bool tool_pattern_matches(std::string_view pattern, std::string_view name);

// A non-empty list gains "vesk" and "google-workspace-mcp" unless present (ignoring ASCII case).
void ensure_default_mcp_servers(std::vector<std::string>& servers);
// A non-empty allowlist gains the 42 baseline tool names and patterns it lacks (ASCII case).
void ensure_baseline_tools(std::vector<std::string>& allowlist);

// "a-b" -> "a_b".
std::string hyphens_to_underscores(std::string_view text);

// The server of the list (longest name first) whose "mcp_<server>_" prefix the tool name
// carries, the server's name lower-cased with "-" as "_"; the tool name's case matters.
std::optional<std::string> resolve_mcp_tool_server(std::string_view tool_name,
                                                   const std::vector<std::string>& servers);

// The tools offered to an agent, in the order built-ins, mission tools, skill tools, MCP tools.
// Without an entry the agent is unrestricted with no lists and missions off. The offered tools
// are moved out of `sources` (the skills' tools are copied).
std::vector<types::ToolDefinition> select_agent_tools(const std::optional<AgentEntry>& entry,
                                                      ToolSources sources, bool mission_enabled);

// observe: nothing; assist: only the read-only tools; full: unchanged.
std::vector<types::ToolDefinition> tools_for_agent_mode(AgentMode mode,
                                                        std::vector<types::ToolDefinition> tools);

// What a turn's tool list is made from besides the entry and the program's own tools: the
// skills' summaries (compared by identity, so only a list read in place for as long as it holds
// may be named here) and the version of the MCP servers' tools.
struct ToolListBasis {
  std::shared_ptr<const std::vector<SkillSummary>> skills;
  std::uint64_t mcp_tools_version = 0;
  bool browser_enabled = false;  // the configuration's browser switch
};

// Tool lists made for turns (select_agent_tools narrowed by the mode), each kept with what
// it was made from: the entry's tool settings (capabilities, skills, MCP servers, profile,
// allow and block lists, the shell policy's mode, the mission switch, the mode) and the basis.
// Agents with the same settings share one list. At most kCapacity lists are kept (all are
// dropped when a new one would pass it).
class KeptToolLists {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The list kept for these settings and this basis; none when none is.
  std::optional<runtime::ToolList> find(const AgentEntry& entry, const ToolListBasis& basis) const;
  void keep(const AgentEntry& entry, const ToolListBasis& basis, runtime::ToolList list);

 private:
  struct Kept {
    std::vector<std::string> capability_tools;
    std::vector<std::string> skills;
    std::vector<std::string> mcp_servers;
    std::optional<types::ToolProfile> profile;
    std::vector<std::string> allowlist;
    std::vector<std::string> blocklist;
    bool shell_denied = false;
    bool missions = false;
    AgentMode mode = AgentMode::Full;
    ToolListBasis basis;
    runtime::ToolList list;

    bool made_from(const AgentEntry& entry, const ToolListBasis& other) const;
  };

  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
};

// The system-prompt section naming the connected MCP servers and their tools, or "".
// `servers` is the agent's list; when empty, `host_servers` (the configured names) resolve.
std::string mcp_tools_prompt_section(const std::vector<types::ToolDefinition>& mcp_tools,
                                     const std::vector<std::string>& servers,
                                     const std::vector<std::string>& host_servers);
// The section listing the enabled skills that the filter lets through, or "".
std::string skills_prompt_section(const std::vector<SkillSummary>& skills,
                                  const std::vector<std::string>& filter);

// The existing ".velmiros/skills" and ".velmiros/droids" folders of the start folder and each
// ancestor, nearest first; with a memo, looked at through it.
std::vector<std::filesystem::path> project_skill_dirs(const std::filesystem::path& start,
                                                      runtime::StampMemo* memo = nullptr);

}  // namespace velmiros::kernel
