// The operator terminal: shell sessions on pseudo-terminals, one or more per agent, that the
// operator drives from the dashboard; their bounded scrollback and live output, their archive
// files under the home directory once they end, redacted snapshots and links found in the
// output, and the commands agents propose for them, which wait for the operator.
//
//   OperatorTerminalManager terminals(config.terminal, home, base::process_env());
//   auto info = terminals.spawn_operator_terminal(agent, workspace, 80, 24,
//                                                 TerminalMode::Assist, std::nullopt);
//   terminals.write_input(info->id, "ls\n");
//   auto snapshot = terminals.terminal_snapshot(info->id);
//   terminals.close_session(info->id);  // archived as <home>/operator-terminal-archive/...
//
// Operations report failures as texts; the routes and the kernel wrap them in their replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/broadcast_channel.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/terminal_records/terminal_records.hpp"
#include "velmiros/types/config/home_protected.hpp"
#include "velmiros/types/config/terminal.hpp"

namespace velmiros::runtime::operator_terminal {

enum class TerminalMode { Private, Assist };

std::string_view terminal_mode_name(TerminalMode mode);
// "assist" or "shared" (trimmed, any letter case) give Assist; anything else Private.
TerminalMode parse_terminal_mode(std::string_view text);

// The risk of a command as the operator sees it; no command is refused for its risk.
CommandClassification classify_command(std::string_view command);

inline constexpr std::size_t kOutputChannelCapacity = 256;
inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kArchivesKeptPerAgent = 12;
inline constexpr std::size_t kMaxLinksListed = 8;
// Proposals kept in memory; past it the oldest decided ones go first, then the oldest.
inline constexpr std::size_t kMaxProposalsKept = 1000;

inline constexpr std::string_view kArchiveFolder = types::kOperatorTerminalArchiveFolder;
inline constexpr std::string_view kOperatorTerminalVariable = "VELMIROS_OPERATOR_TERMINAL";

using OutputChannel = base::BroadcastChannel<std::string>;

struct TerminalSession;

class OperatorTerminalManager {
 public:
  // `host` is where the shells' environment comes from (the cleared environment every child
  // of the daemon gets, and the VESK folders); it outlives the manager.
  OperatorTerminalManager(types::TerminalConfig config, std::filesystem::path home_dir,
                          const base::EnvMap& host);
  // Closes every live session.
  ~OperatorTerminalManager();
  OperatorTerminalManager(const OperatorTerminalManager&) = delete;
  OperatorTerminalManager& operator=(const OperatorTerminalManager&) = delete;

  const types::TerminalConfig& config() const { return config_; }
  const std::filesystem::path& home_dir() const { return home_dir_; }
  std::filesystem::path archive_root() const { return home_dir_ / kArchiveFolder; }

  // --- sessions ---
  TerminalMode resolve_terminal_mode(const std::optional<std::string>& requested,
                                     const std::optional<std::string>& manifest_mode) const;
  TerminalResult<OperatorTerminalSessionInfo> spawn_operator_terminal(
      const base::Uuid& agent, std::filesystem::path cwd, std::uint16_t cols, std::uint16_t rows,
      TerminalMode mode, const std::optional<std::string>& shell);
  std::optional<OperatorTerminalSessionInfo> get_session_info(std::string_view id) const;
  // Every live session's description, in the map's order.
  std::vector<OperatorTerminalSessionInfo> live_sessions() const;
  std::optional<base::Uuid> live_session_agent(std::string_view id) const;
  // The first live session of the agent in the map's order, with its mode.
  std::optional<std::pair<std::string, TerminalMode>> first_session_of(
      const base::Uuid& agent) const;
  TerminalResult<void> write_input(std::string_view id, std::string_view bytes);
  TerminalResult<void> resize_session(std::string_view id, std::uint16_t cols, std::uint16_t rows);
  TerminalResult<void> set_session_mode(std::string_view id, TerminalMode mode);
  TerminalResult<void> close_session(std::string_view id);
  // A receiver of the live session's output from now on; none when the id is not live.
  std::optional<OutputChannel::Receiver> subscribe_output(std::string_view id) const;

  // --- output: snapshots, archives, links ---
  std::vector<OperatorTerminalSessionInfo> list_sessions(const base::Uuid& agent) const;
  TerminalResult<TerminalSnapshot> terminal_snapshot(std::string_view id) const;
  TerminalResult<TerminalSnapshot> terminal_snapshot_for_agent(std::string_view id,
                                                               const base::Uuid& agent) const;
  std::optional<TerminalSnapshot> archived_snapshot(std::string_view id,
                                                    const base::Uuid& agent) const;
  std::optional<base::Uuid> archived_session_agent(std::string_view id) const;
  TerminalResult<void> delete_archived_session(const base::Uuid& agent, std::string_view id) const;
  std::vector<std::string> session_links(std::string_view id, const base::Uuid& agent) const;

  // --- proposals ---
  TerminalResult<AgentCommandProposal> propose_command(std::string_view session_id,
                                                       const base::Uuid& agent, std::string command,
                                                       std::optional<std::string> rationale);
  TerminalResult<void> set_proposal_status(std::string_view id, std::string status);
  TerminalResult<AgentCommandProposal> execute_approved_proposal(std::string_view id);
  // Newest first.
  std::vector<AgentCommandProposal> list_agent_proposals(const base::Uuid& agent) const;
  std::vector<AgentCommandProposal> all_proposals() const;
  std::optional<AgentCommandProposal> find_proposal(std::string_view id) const;

 private:
  std::shared_ptr<TerminalSession> find_session(std::string_view id) const;
  OperatorTerminalSessionInfo session_info(const TerminalSession& session) const;
  TerminalSnapshot live_snapshot(const TerminalSession& session) const;
  void archive_session(const TerminalSession& session, std::string_view mode, std::uint16_t cols,
                       std::uint16_t rows) const;
  void reader_loop(std::shared_ptr<TerminalSession> session, std::stop_token stop);
  // The shell as the session shows it, and the file the terminal runs.
  struct ResolvedShell {
    std::string text;
    std::string program;
  };
  std::optional<ResolvedShell> resolve_shell(const std::optional<std::string>& requested) const;
  std::map<std::string, std::string, std::less<>> build_terminal_env(bool& vesk_on_path) const;

  struct StoredProposal {
    AgentCommandProposal proposal;
    std::uint64_t number = 0;
    bool executed = false;   // it ran once and never runs again
    bool executing = false;  // a write of it is under way
  };
  void trim_proposals_locked();

  const types::TerminalConfig config_;
  const std::filesystem::path home_dir_;
  const base::EnvMap& host_;

  mutable std::shared_mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<TerminalSession>, std::less<>> sessions_;

  mutable std::mutex proposals_mutex_;
  std::map<std::string, StoredProposal, std::less<>> proposals_;
  std::atomic<std::uint64_t> proposal_seq_{1};
};

// The text of a path for records and prompts.
std::string display_path(const std::filesystem::path& path);

}  // namespace velmiros::runtime::operator_terminal
