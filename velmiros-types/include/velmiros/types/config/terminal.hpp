// The `terminal` section: the operator terminal, its session limits, the mode a new session
// starts in, and the human side and the agents' read and write access, each a record of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// `terminal.operator`: who may connect and how a session's shell is started.
struct TerminalOperatorConfig {
  // Clients on the loopback interface only.
  bool loopback_only = true;
  // The VESK runtime's directory goes in front of each session's PATH.
  bool prepend_vesk_path = true;
  // "auto" leaves the choice of the shell to the system; any text is kept as written.
  std::string shell = "auto";

  bool operator==(const TerminalOperatorConfig&) const = default;
};
VELMIROS_RECORD(TerminalOperatorConfig, loopback_only, prepend_vesk_path, shell)
VELMIROS_RECORD_CODEC(TerminalOperatorConfig)

// `terminal.agent_read`: whether agents may read a session and how much of it reaches their
// prompt and the assist summary.
struct TerminalAgentReadConfig {
  bool enabled = true;
  std::uint64_t prompt_tail_lines = 15;
  std::uint64_t prompt_tail_bytes = 4096;
  std::uint64_t assist_summary_max_chars = 1400;
  std::uint64_t assist_summary_tail_lines = 5;
  std::uint64_t assist_summary_max_events = 3;

  bool operator==(const TerminalAgentReadConfig&) const = default;
};
VELMIROS_RECORD(TerminalAgentReadConfig, enabled, prompt_tail_lines, prompt_tail_bytes,
                assist_summary_max_chars, assist_summary_tail_lines, assist_summary_max_events)
inline RecordRules velmiros_record_rules(const TerminalAgentReadConfig*) {
  return {.usize_fields = {"prompt_tail_lines", "prompt_tail_bytes", "assist_summary_max_chars",
                           "assist_summary_tail_lines", "assist_summary_max_events"}};
}
VELMIROS_RECORD_CODEC(TerminalAgentReadConfig)

// `terminal.agent_write`: whether and how agents may put commands into a session. Writing is off
// unless switched on.
struct TerminalAgentWriteConfig {
  bool enabled = false;
  // "disabled", "propose_only" or "execute_on_approve"; any text is kept as written and
  // interpreted where the terminal uses it.
  std::string mode = "disabled";
  // Kept as written; a proposal waits for the operator whatever it says, so that no agent's
  // command runs in the operator's shell unseen.
  bool require_approval = true;

  bool operator==(const TerminalAgentWriteConfig&) const = default;
};
VELMIROS_RECORD(TerminalAgentWriteConfig, enabled, mode, require_approval)
VELMIROS_RECORD_CODEC(TerminalAgentWriteConfig)

struct TerminalConfig {
  // False: opening a session fails with "operator terminal is disabled in config".
  bool enabled = true;
  std::uint64_t max_sessions_per_agent = 4;
  std::uint64_t max_scrollback_bytes = 262144;
  // Any text; in "private" mode agents' reads of the session are refused.
  std::string default_mode = "private";
  // The key `operator`.
  TerminalOperatorConfig operator_;
  TerminalAgentReadConfig agent_read;
  TerminalAgentWriteConfig agent_write;

  bool operator==(const TerminalConfig&) const = default;
};
VELMIROS_RECORD(TerminalConfig, enabled, max_sessions_per_agent, max_scrollback_bytes, default_mode,
                operator_, agent_read, agent_write)
inline RecordRules velmiros_record_rules(const TerminalConfig*) {
  return {.usize_fields = {"max_sessions_per_agent", "max_scrollback_bytes"},
          .keys = {{"operator_", "operator"}}};
}
VELMIROS_RECORD_CODEC(TerminalConfig)

std::expected<TerminalOperatorConfig, ReadError> read_terminal_operator_config(const Value& value);
std::expected<TerminalAgentReadConfig, ReadError> read_terminal_agent_read_config(
    const Value& value);
std::expected<TerminalAgentWriteConfig, ReadError> read_terminal_agent_write_config(
    const Value& value);
std::expected<TerminalConfig, ReadError> read_terminal_config(const Value& value);

}  // namespace velmiros::types
