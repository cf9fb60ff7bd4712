// The operator terminal's two agent tools over the kernel handle.
#include "velmiros/runtime/tools/terminal/terminal_tools.hpp"

#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::tools {
namespace {

constexpr std::string_view kNoCallingAgent = "the operator terminal tools need a calling agent";

// Blank or missing gives none.
std::optional<std::string> trimmed_member(const nlohmann::json& input, const char* name) {
  auto value = string_member(input, name);
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// An `agent_id` argument is not followed: an agent reads only its own terminal.
ToolResult operator_terminal_snapshot(const nlohmann::json&, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  if (!context.agent_id) return std::unexpected(std::string(kNoCallingAgent));
  auto snapshot = context.kernel->operator_terminal_snapshot(*context.agent_id);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  return snapshot->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

ToolResult terminal_propose_command(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  if (!context.agent_id) return std::unexpected(std::string(kNoCallingAgent));
  auto command = trimmed_member(input, "command");
  if (!command) return std::unexpected(std::string("Missing 'command' parameter"));
  auto proposal = context.kernel->terminal_propose_command(*context.agent_id, *command,
                                                           trimmed_member(input, "rationale"),
                                                           trimmed_member(input, "session_id"));
  if (!proposal) return std::unexpected(proposal.error().text());
  if (auto read = operator_terminal::read_proposal(*proposal)) {
    operator_terminal::TerminalCommandEvent event;
    event.action = "proposed";
    event.proposal_id = read->id;
    event.session_id = read->session_id;
    event.agent_id = read->agent_id;
    event.command = read->command;
    event.status = read->status;
    event.risk = read->classification.risk;
    event.recorded_at_unix_ms = operator_terminal::unix_millis_now();
    // The record of the step is best effort: the proposal stands either way.
    (void)context.kernel->operator_terminal_event(*context.agent_id, std::move(event));
  }
  return proposal->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

ToolHandler find_terminal_tool(std::string_view name) {
  if (name == "operator_terminal_snapshot") return &operator_terminal_snapshot;
  if (name == "terminal_propose_command") return &terminal_propose_command;
  return nullptr;
}

}  // namespace velmiros::runtime::tools
