// The operator terminal's two agent tools over the kernel handle.
#include "velmiros/runtime/tools/terminal/terminal_tools.hpp"

#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::tools {
namespace {

// Blank or missing gives none.
std::optional<std::string> trimmed_member(const nlohmann::json& input, const char* name) {
  auto value = string_member(input, name);
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// An `agent_id` argument is not followed: an agent reads and proposes only on its own terminal,
// and a call on behalf of no agent has no terminal.
ToolResult operator_terminal_snapshot(const nlohmann::json&, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  if (!context.agent_id) {
    return std::unexpected(std::string("operator_terminal_snapshot: missing agent_id"));
  }
  auto snapshot = context.kernel->operator_terminal_snapshot(*context.agent_id);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  return snapshot->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

ToolResult terminal_propose_command(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  if (!context.agent_id) {
    return std::unexpected(std::string("terminal_propose_command: missing agent_id"));
  }
  auto given = string_member(input, "command");
  if (!given) return std::unexpected(std::string("terminal_propose_command: missing command"));
  const std::string command(text::trim_white_space(*given));
  if (command.empty()) {
    return std::unexpected(std::string("terminal_propose_command: command must not be empty"));
  }
  auto proposal = context.kernel->terminal_propose_command(*context.agent_id, command,
                                                           trimmed_member(input, "rationale"),
                                                           trimmed_member(input, "session_id"));
  if (!proposal) return std::unexpected(proposal.error().text());
  if (auto read = operator_terminal::read_proposal(*proposal)) {
    // The record of the step is best effort: the proposal stands either way.
    (void)context.kernel->operator_terminal_event(
        *context.agent_id, operator_terminal::new_terminal_command_event("proposed", *read));
  }
  return proposal->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

ToolHandler find_terminal_tool(std::string_view name) {
  if (name == "operator_terminal_snapshot") return &operator_terminal_snapshot;
  if (name == "terminal_propose_command") return &terminal_propose_command;
  return nullptr;
}

}  // namespace velmiros::runtime::tools
