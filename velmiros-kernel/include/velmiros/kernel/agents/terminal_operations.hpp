// The kernel's side of the operator terminal: what an agent may read of its terminal (assist
// mode only), the block about it in the agent's prompt, the session a proposal goes to, and the
// record of every step taken on a proposal (on the agent's session and in its memory graph).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"
#include "velmiros/runtime/terminal_records/terminal_error.hpp"

namespace velmiros::kernel {

class AgentTable;

using runtime::operator_terminal::OperatorTerminalManager;
using runtime::operator_terminal::TerminalCommandEvent;
using runtime::operator_terminal::TerminalError;
using runtime::operator_terminal::TerminalSnapshot;

inline constexpr std::string_view kTerminalCommandTag = "terminal:command";
inline constexpr std::string_view kTerminalNotEnabled = "operator terminal not enabled";

// The agent read gate: the agent's first live session, in assist mode only. Refused when agent
// reads are off or the session is private, NotFound when the agent has no session.
std::expected<TerminalSnapshot, TerminalError> agent_terminal_snapshot(
    const OperatorTerminalManager& manager, const base::Uuid& agent);

// The newest "terminal:command" fact of the agent's memory graph, read back as an event.
std::optional<TerminalCommandEvent> latest_persisted_terminal_event(
    const std::filesystem::path& home, const std::string& agent_text);
std::string summarize_terminal_event(const TerminalCommandEvent& event);
std::string build_terminal_assist_block(const OperatorTerminalManager& manager,
                                        const base::Uuid& agent, const TerminalSnapshot& snapshot);
// The block for the agent's prompt; none when the agent may not read a terminal.
std::optional<std::string> operator_terminal_context(const OperatorTerminalManager& manager,
                                                     const base::Uuid& agent);

// The session a proposal of the agent goes to: the given one when it is live and the agent's,
// else its first live session, else a new assist-mode session in `cwd`. NotFound for a session
// that is not live, Refused for one of another agent.
std::expected<std::string, TerminalError> ensure_agent_session(
    OperatorTerminalManager& manager, const base::Uuid& agent,
    const std::optional<std::string>& session_id, const std::filesystem::path& cwd);

// The record of a step on a stored proposal, with the session's snapshot as it is now (empty
// working folder and tail when the session is gone). An unknown proposal is the only error:
// "command proposal <id> not found".
std::expected<TerminalCommandEvent, std::string> build_terminal_command_event(
    const OperatorTerminalManager& manager, std::string_view proposal_id, std::string action,
    std::optional<std::uint64_t> duration_ms, std::optional<std::int32_t> exit_code,
    std::optional<std::string> execution_error);

// Appends the event to "operator_terminal_events" of the last assistant message of the agent's
// current session and writes it as a fact of the agent's memory graph. Failures are logged.
void record_terminal_event(AgentTable& table, const base::Uuid& agent,
                           const TerminalCommandEvent& event);

// Text cut to at most `max` bytes at a character boundary.
std::string cut_bytes(std::string_view text, std::size_t max);

}  // namespace velmiros::kernel
