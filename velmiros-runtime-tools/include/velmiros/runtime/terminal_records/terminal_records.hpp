// The operator terminal's records: a session's description, the archive file of an ended
// session, a command proposal with its risk classification, a step taken on a proposal, and
// the redacted snapshot of a session. Each is written as a JSON value (keys in byte order) and
// read back from a JSON object, or from an array of its values in field order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/terminal_records/terminal_error.hpp"

namespace velmiros::runtime::operator_terminal {

struct OperatorTerminalSessionInfo {
  std::string id;
  std::string agent_id;
  std::string cwd;
  std::string mode;  // "private" or "assist"
  std::string shell;
  bool alive = false;
  std::uint64_t created_at_unix_ms = 0;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool vesk_on_path = false;
  bool archived = false;
  std::optional<std::uint64_t> archived_at_unix_ms;

  friend bool operator==(const OperatorTerminalSessionInfo&,
                         const OperatorTerminalSessionInfo&) = default;
};

struct OperatorTerminalArchiveFile {
  OperatorTerminalSessionInfo session;
  std::vector<std::string> tail_lines;
  std::uint64_t archived_at_unix_ms = 0;

  friend bool operator==(const OperatorTerminalArchiveFile&,
                         const OperatorTerminalArchiveFile&) = default;
};

struct CommandClassification {
  std::string risk;      // "low", "medium", "high"
  std::string category;  // "shell", "network", "privilege", "destructive"
  std::string notes;

  friend bool operator==(const CommandClassification&, const CommandClassification&) = default;
};

struct AgentCommandProposal {
  std::string id;  // "otc-<n>"
  std::string session_id;
  std::string agent_id;
  std::string command;
  std::optional<std::string> rationale;
  CommandClassification classification;
  std::string status;  // "pending", "approved", "executed", "rejected"
  std::uint64_t created_at_unix_ms = 0;

  friend bool operator==(const AgentCommandProposal&, const AgentCommandProposal&) = default;
};

struct TerminalCommandEvent {
  std::string action;  // "proposed", "approved", "executed", "rejected"
  std::string proposal_id;
  std::string session_id;
  std::string agent_id;
  std::string command;
  std::string cwd;
  std::string status;
  std::optional<std::string> risk;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  std::vector<std::string> stdout_tail;
  std::uint64_t recorded_at_unix_ms = 0;
  std::optional<std::string> execution_error;

  friend bool operator==(const TerminalCommandEvent&, const TerminalCommandEvent&) = default;
};

struct TerminalSnapshot {
  std::string session_id;
  std::string agent_id;
  std::string mode;
  std::string cwd;
  std::string shell;
  std::vector<std::string> tail_lines;  // redacted, oldest first
  bool alive = false;
  bool tail_redacted = true;

  friend bool operator==(const TerminalSnapshot&, const TerminalSnapshot&) = default;
};

// Milliseconds since the Unix epoch on the wall clock; 0 before 1970.
std::uint64_t unix_millis_now();

// The record of one step of a proposal's life, stamped now: the proposal's ids, command, status
// and risk, and, from the session's snapshot when one is given, its working folder and tail.
struct CommandEventStep {
  const TerminalSnapshot* snapshot = nullptr;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> execution_error;
};
TerminalCommandEvent new_terminal_command_event(std::string action,
                                                const AgentCommandProposal& proposal,
                                                CommandEventStep step = {});

nlohmann::json to_json(const OperatorTerminalSessionInfo& info);
nlohmann::json to_json(const CommandClassification& classification);
nlohmann::json to_json(const AgentCommandProposal& proposal);
nlohmann::json to_json(const TerminalCommandEvent& event);
nlohmann::json to_json(const TerminalSnapshot& snapshot);

// The archive file as indented JSON text, keys in field order.
std::string archive_file_text(const OperatorTerminalArchiveFile& file);
// An event as compact JSON text, keys in field order, absent optional fields left out.
std::string event_text(const TerminalCommandEvent& event);

// The readers; the error (InvalidInput) names the record ("struct AgentCommandProposal") and
// what failed.
TerminalResult<OperatorTerminalSessionInfo> read_session_info(const nlohmann::json& value);
TerminalResult<CommandClassification> read_classification(const nlohmann::json& value);
TerminalResult<AgentCommandProposal> read_proposal(const nlohmann::json& value);
TerminalResult<TerminalCommandEvent> read_event(const nlohmann::json& value);
// From JSON text: a duplicated key anywhere fails the read.
TerminalResult<OperatorTerminalArchiveFile> read_archive_file_text(std::string_view text);
TerminalResult<TerminalCommandEvent> read_event_text(std::string_view text);

}  // namespace velmiros::runtime::operator_terminal
