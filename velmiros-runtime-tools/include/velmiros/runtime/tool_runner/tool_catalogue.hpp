// The built-in tool catalogue (every tool the system can offer a model, with its description
// and input schema, in a fixed order), the family each tool belongs to, the part of the
// catalogue whose families this build carries, and the filter that takes the sub-agent tools
// out of a turn's tool list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

// All built-in definitions in catalogue order; a fresh copy on every call.
std::vector<types::ToolDefinition> builtin_tool_definitions();

// The definitions of the tools whose handlers this build carries, in catalogue order: the
// tools a model may be offered.
std::vector<types::ToolDefinition> available_tool_definitions();

// The family of a built-in tool ("files", "shell", "web", "browser", ...), or "" for a name
// that is no built-in tool.
std::string_view tool_family(std::string_view name);

// True when the handler of `name` (resolved) is part of this build.
bool is_tool_family_built(std::string_view name);

// True for a built-in tool whose handler this build does not carry yet: such a tool is neither
// offered nor named anywhere (a hand's tool list, a prompt), until its handler is built. Names
// that are no built-in tool (MCP tools, skill tools, patterns) are never awaiting: their
// handlers are found when they are called.
bool tool_awaits_handler(std::string_view name);

// Whether a built-in tool does its work without a calling agent: the others need the agent's
// identity, workspace, memory, session or a person to approve them, which a call from outside
// an agent's turn (the served MCP endpoint) does not have.
bool builtin_tool_runs_outside_turn(std::string_view name);
// The reply to a call of a built-in tool that needs an agent's turn.
std::string turn_only_tool_refusal(std::string_view name);

// The names of a tool list without those that await their handler, in their order.
std::vector<std::string> tools_with_handlers(const std::vector<std::string>& names);

// True when a word of `text` (a run of letters, digits and "_") is a tool that awaits its
// handler.
bool names_tool_awaiting_handler(std::string_view text);

// `text` without its lines that name a tool awaiting its handler; the items of a numbered list
// ("1. ...") that lost one of its items are numbered again without the gap.
std::string without_lines_naming_tools_awaiting_handlers(std::string_view text);

// Removes the six tools through which an agent messages, creates or directs other agents;
// the other records keep their order.
void filter_tool_definitions(std::vector<types::ToolDefinition>& tools);

// The tool list of a turn that runs a workflow step in adaptive mode: narrowed to a present,
// non-empty allow list (exact names, the list's own order kept), then without the sub-agent
// tools unless the step allows them.
void narrow_tools_for_adaptive_step(std::vector<types::ToolDefinition>& tools,
                                    const std::optional<std::vector<std::string>>& tool_allowlist,
                                    bool allow_subagents);

}  // namespace velmiros::runtime
