// The operator terminal as the kernel's turns and tools see it.
#include "velmiros/kernel/agents/terminal_operations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/turn_state/turn_host_meta.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/memory/agent_graph_query.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

constexpr std::size_t kBlockMinChars = 200;
constexpr std::size_t kProposalCommandBytes = 96;
constexpr std::size_t kEventErrorBytes = 80;
constexpr std::size_t kEventOutputBytes = 80;
constexpr float kTerminalFactConfidence = 0.9f;

std::string status_word(const std::string& status) {
  if (status == "executed" || status == "approved" || status == "rejected") return status;
  return "pending";
}

std::size_t at_least(std::uint64_t value, std::size_t floor) {
  return std::max<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(value, 1u << 20)),
                               floor);
}

// Load, change and save of one session are one step at a time, so that two events recorded
// at once keep both entries.
std::mutex& session_meta_mutex() {
  static std::mutex mutex;
  return mutex;
}

void append_to_session(AgentTable& table, const base::Uuid& agent, const nlohmann::json& value) {
  auto entry = table.registry().agent_entry_snapshot(agent);
  if (!entry) return;
  std::lock_guard lock(session_meta_mutex());
  auto loaded = table.memory()->sessions().get_session(entry->session_id);
  if (!loaded || !*loaded) return;
  memory::Session session = std::move(**loaded);
  if (!append_operator_terminal_event(session.messages, value)) return;
  if (auto saved = table.memory()->sessions().save_session(session); !saved) {
    logger().warn("operator terminal event: failed to save session host_meta",
                  {{"error", saved.error().text()}, {"agent_id", base::to_string(agent)}});
  }
}

}  // namespace

std::string cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, text::floor_char_boundary(text, max)));
}

std::expected<TerminalSnapshot, TerminalError> agent_terminal_snapshot(
    const OperatorTerminalManager& manager, const base::Uuid& agent) {
  if (!manager.config().agent_read.enabled) {
    return std::unexpected(TerminalError::refused("operator terminal agent read is disabled"));
  }
  auto session = manager.first_session_of(agent);
  if (!session) {
    return std::unexpected(TerminalError::not_found("no operator terminal session for this agent"));
  }
  if (session->second != runtime::operator_terminal::TerminalMode::Assist) {
    return std::unexpected(TerminalError::refused("operator terminal is in private mode"));
  }
  auto snapshot = manager.terminal_snapshot(session->first);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::move(*snapshot);
}

std::optional<TerminalCommandEvent> latest_persisted_terminal_event(
    const std::filesystem::path& home, const std::string& agent_text) {
  auto writer = runtime::AgentGraphMemoryWriter::open_existing(home, agent_text);
  if (!writer) return std::nullopt;
  std::optional<std::string> newest_fact;
  // A store that cannot be read has no latest event: the answer stays empty.
  (void)writer->with_store([&](vesk::memory::GraphMemoryStore& store) {
    vesk::memory::AgentGraphQuery view{agent_text, store};
    auto node = view.latest_semantic_by_tag(kTerminalCommandTag);
    if (!node || !*node) return false;
    const auto* fact = std::get_if<vesk::memory::SemanticNode>(&(*node)->node_type);
    if (fact) newest_fact = fact->fact;
    return true;
  });
  // The newest fact is the latest event or there is none: a fact that no longer reads as an
  // event must not let an older one pass for the latest.
  if (!newest_fact) return std::nullopt;
  auto event = runtime::operator_terminal::read_event_text(*newest_fact);
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::string summarize_terminal_event(const TerminalCommandEvent& e) {
  std::string line = e.action + " `" + cut_bytes(e.command, kProposalCommandBytes) +
                     "` status=" + e.status + " cwd=" + e.cwd;
  if (e.duration_ms) line += " duration_ms=" + std::to_string(*e.duration_ms);
  if (e.execution_error) line += " err=" + cut_bytes(*e.execution_error, kEventErrorBytes);
  if (!e.stdout_tail.empty()) {
    std::string joined;
    for (const auto& l : e.stdout_tail) joined += (joined.empty() ? "" : " ") + l;
    line += " output=" + cut_bytes(joined, kEventOutputBytes);
  }
  return line;
}

std::string build_terminal_assist_block(const OperatorTerminalManager& manager,
                                        const base::Uuid& agent, const TerminalSnapshot& snapshot) {
  const auto& read = manager.config().agent_read;
  const std::size_t max_chars = at_least(read.assist_summary_max_chars, kBlockMinChars);
  const std::size_t tail = at_least(read.assist_summary_tail_lines, 1);
  const std::size_t events = at_least(read.assist_summary_max_events, 1);
  std::vector<std::string> parts;
  parts.emplace_back(
      "Operator terminal (read-only assist \u2014 advise the human; use "
      "`terminal_propose_command` for approved writes, never `shell_exec` for the human's PTY):");
  parts.push_back("session=" + snapshot.session_id + " cwd=" + snapshot.cwd +
                  " shell=" + snapshot.shell + " alive=" + (snapshot.alive ? "true" : "false"));
  auto proposals = manager.list_agent_proposals(agent);
  if (proposals.size() > events) proposals.resize(events);
  if (!proposals.empty()) {
    parts.emplace_back("Recent commands (structured):");
    for (const auto& p : proposals) {
      parts.push_back("- " + status_word(p.status) + " `" +
                      cut_bytes(p.command, kProposalCommandBytes) +
                      "` (risk=" + p.classification.risk + ", id=" + p.id + ")");
    }
  }
  if (auto latest = latest_persisted_terminal_event(manager.home_dir(), base::to_string(agent))) {
    parts.push_back("Latest persisted event (graph memory `" + std::string(kTerminalCommandTag) +
                    "`): " + summarize_terminal_event(*latest));
  }
  if (!snapshot.tail_lines.empty()) {
    const std::size_t n = std::min(tail, snapshot.tail_lines.size());
    parts.push_back("Latest output excerpt (" + std::to_string(n) + " redacted lines):");
    std::string lines;
    for (std::size_t i = snapshot.tail_lines.size() - n; i < snapshot.tail_lines.size(); ++i) {
      if (!lines.empty()) lines += '\n';
      lines += snapshot.tail_lines[i];
    }
    parts.push_back(std::move(lines));
  } else {
    parts.emplace_back("Latest output excerpt: (no recent scrollback)");
  }
  parts.emplace_back(
      "Audit trail: graph memory semantic tag `terminal:command` \u00b7 Dashboard: Analytics "
      "\u2192 Graph memory \u00b7 tool `operator_terminal_snapshot` for full redacted tail.");
  std::string block;
  for (const auto& part : parts) {
    if (!block.empty()) block += '\n';
    block += part;
  }
  if (text::utf8_length(block) > max_chars) {
    return std::string(text::utf8_prefix(block, max_chars)) + "...";
  }
  return block;
}

std::optional<std::string> operator_terminal_context(const OperatorTerminalManager& manager,
                                                     const base::Uuid& agent) {
  if (!manager.config().agent_read.enabled) return std::nullopt;
  auto snapshot = agent_terminal_snapshot(manager, agent);
  if (!snapshot) return std::nullopt;
  return build_terminal_assist_block(manager, agent, *snapshot);
}

std::expected<std::string, TerminalError> ensure_agent_session(
    OperatorTerminalManager& manager, const base::Uuid& agent,
    const std::optional<std::string>& session_id, const std::filesystem::path& cwd) {
  if (session_id) {
    const std::string trimmed(text::trim_white_space(*session_id));
    if (!trimmed.empty()) {
      auto owner = manager.live_session_agent(trimmed);
      if (!owner) {
        return std::unexpected(
            TerminalError::not_found("operator terminal session " + trimmed + " not found"));
      }
      if (*owner != agent) {
        return std::unexpected(
            TerminalError::refused("operator terminal session belongs to another agent"));
      }
      return trimmed;
    }
  }
  if (auto first = manager.first_session_of(agent)) return first->first;
  auto spawned = manager.spawn_operator_terminal(
      agent, cwd, 80, 24, runtime::operator_terminal::TerminalMode::Assist, std::nullopt);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return spawned->id;
}

std::expected<TerminalCommandEvent, std::string> build_terminal_command_event(
    const OperatorTerminalManager& manager, std::string_view proposal_id, std::string action,
    std::optional<std::uint64_t> duration_ms, std::optional<std::int32_t> exit_code,
    std::optional<std::string> execution_error) {
  auto proposal = manager.find_proposal(proposal_id);
  if (!proposal) {
    return std::unexpected("command proposal " + std::string(proposal_id) + " not found");
  }
  const auto snapshot = manager.terminal_snapshot(proposal->session_id);
  return runtime::operator_terminal::new_terminal_command_event(
      std::move(action), *proposal,
      {.snapshot = snapshot ? &*snapshot : nullptr,
       .duration_ms = duration_ms,
       .exit_code = exit_code,
       .execution_error = std::move(execution_error)});
}

void record_terminal_event(AgentTable& table, const base::Uuid& agent,
                           const TerminalCommandEvent& event) {
  const std::string agent_text = base::to_string(agent);
  append_to_session(table, agent, runtime::operator_terminal::to_json(event));
  auto writer = runtime::AgentGraphMemoryWriter::open(table.config().home_dir, agent_text);
  if (!writer) return;  // no graph: the session keeps the record
  (*writer)->record_hint_fact(runtime::operator_terminal::event_text(event),
                              kTerminalFactConfidence, {std::string(kTerminalCommandTag)});
}

}  // namespace velmiros::kernel
