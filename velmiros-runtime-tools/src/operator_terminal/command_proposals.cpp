// Commands agents propose for a terminal: their risk, the store of proposals waiting for the
// operator, and the one write of an approved command into its terminal.
#include <algorithm>

#include "operator_terminal/terminal_session.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::operator_terminal {
namespace {

constexpr std::string_view kAgentWriteDisabled =
    "operator terminal agent write is disabled (enable [terminal.agent_write] and set mode to "
    "propose_only or execute_on_approve)";
constexpr std::string_view kExecuteNotEnabled =
    "operator terminal execute_on_approve is not enabled (set [terminal.agent_write].mode = "
    "\"execute_on_approve\")";
constexpr std::string_view kControlCharacters =
    "proposal command contains a line feed or control characters";
constexpr std::string_view kFormatCharacters =
    "proposal command contains bidirectional or invisible format characters";

template <typename Test>
bool has_character(std::string_view text, Test test) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = text::decode_utf8(text, at);
    if (decoded.valid && test(decoded.code_point)) return true;
    at += decoded.length;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view n) { return text.find(n) != text.npos; });
}

// One line typed into a shell runs as one command; a line feed or another control character
// in it would type more than the operator approved (a second command, a completion, an escape).
// The C1 controls arrive as two-byte characters; a terminal may take U+009B for an escape.
bool has_control_character(std::string_view command) {
  const bool c0 = std::ranges::any_of(command, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
  return c0 || has_character(command, [](char32_t c) { return c >= 0x80 && c <= 0x9F; });
}

// The format characters (general category Cf) and the line and paragraph separators: they
// change how a command is drawn, not what the shell runs. A right-to-left override shows the
// operator the words reordered, a zero-width one hides a join, a separator breaks the line.
bool is_format_character(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  return std::ranges::any_of(kRanges, [c](Range r) { return c >= r.first && c <= r.last; });
}

bool is_decided(const AgentCommandProposal& p) {
  return p.status != "pending";
}

}  // namespace

CommandClassification classify_command(std::string_view command) {
  const std::string text = text::to_ascii_lower(text::trim_white_space(command));
  if (contains_any(text, {"rm -rf", "format c:", "diskpart", ":(){ :|:& };:"})) {
    return {"high", "destructive", "destructive pattern detected"};
  }
  if (contains_any(text, {"curl", "wget", "ssh ", "scp "})) return {"medium", "network", ""};
  if (text.starts_with("sudo ") || text.find(" chmod ") != std::string::npos) {
    return {"medium", "privilege", ""};
  }
  return {"low", "shell", ""};
}

TerminalResult<AgentCommandProposal> OperatorTerminalManager::propose_command(
    std::string_view session_id, const base::Uuid& agent, std::string command,
    std::optional<std::string> rationale) {
  const auto& write = config_.agent_write;
  if (!write.enabled || (write.mode != "propose_only" && write.mode != "execute_on_approve")) {
    return std::unexpected(TerminalError::refused(std::string(kAgentWriteDisabled)));
  }
  if (has_control_character(command))
    return std::unexpected(TerminalError::invalid_input(std::string(kControlCharacters)));
  if (has_character(command, is_format_character)) {
    return std::unexpected(TerminalError::invalid_input(std::string(kFormatCharacters)));
  }
  // The session stays in the map while the proposal is stored (session lock, then proposals).
  std::shared_lock sessions(sessions_mutex_);
  if (!sessions_.contains(session_id)) {
    return std::unexpected(
        TerminalError::not_found("session " + std::string(session_id) + " not found"));
  }
  StoredProposal stored;
  stored.number = proposal_seq_.fetch_add(1);
  auto& p = stored.proposal;
  p.id = "otc-" + std::to_string(stored.number);
  p.session_id = std::string(session_id);
  p.agent_id = base::to_string(agent);
  p.classification = classify_command(command);
  p.command = std::move(command);
  p.rationale = std::move(rationale);
  p.status = "pending";
  p.created_at_unix_ms = unix_millis_now();
  AgentCommandProposal copy = p;
  std::lock_guard lock(proposals_mutex_);
  proposals_[copy.id] = std::move(stored);
  trim_proposals_locked();
  return copy;
}

void OperatorTerminalManager::trim_proposals_locked() {
  while (proposals_.size() > kMaxProposalsKept) {
    // The oldest decided proposal goes first: pending ones still wait for the operator.
    auto victim = proposals_.end();
    for (auto it = proposals_.begin(); it != proposals_.end(); ++it) {
      if (it->second.executing) continue;
      const bool better =
          victim == proposals_.end() ||
          (is_decided(it->second.proposal) && !is_decided(victim->second.proposal)) ||
          (is_decided(it->second.proposal) == is_decided(victim->second.proposal) &&
           it->second.number < victim->second.number);
      if (better) victim = it;
    }
    if (victim == proposals_.end()) return;
    proposals_.erase(victim);
  }
}

TerminalResult<void> OperatorTerminalManager::set_proposal_status(std::string_view id,
                                                                  std::string status) {
  std::lock_guard lock(proposals_mutex_);
  auto it = proposals_.find(id);
  if (it == proposals_.end()) {
    return std::unexpected(
        TerminalError::not_found("command proposal " + std::string(id) + " not found"));
  }
  // An executed command has been typed; approving it again must not type it a second time,
  // and it cannot be taken back by a rejection.
  if (it->second.executed) {
    return std::unexpected(
        TerminalError::conflict("proposal " + std::string(id) + " was already executed"));
  }
  it->second.proposal.status = std::move(status);
  return {};
}

TerminalResult<AgentCommandProposal> OperatorTerminalManager::execute_approved_proposal(
    std::string_view id) {
  if (config_.agent_write.mode != "execute_on_approve") {
    return std::unexpected(TerminalError::refused(std::string(kExecuteNotEnabled)));
  }
  AgentCommandProposal copy;
  {
    std::lock_guard lock(proposals_mutex_);
    auto it = proposals_.find(id);
    if (it == proposals_.end()) {
      return std::unexpected(
          TerminalError::not_found("command proposal " + std::string(id) + " not found"));
    }
    if (it->second.executed || it->second.executing) {
      return std::unexpected(
          TerminalError::conflict("proposal " + std::string(id) + " was already executed"));
    }
    if (it->second.proposal.status != "approved") {
      return std::unexpected(
          TerminalError::conflict("proposal " + std::string(id) +
                                  " is not approved (status=" + it->second.proposal.status + ")"));
    }
    copy = it->second.proposal;
    const std::string_view trimmed = text::trim_white_space(copy.command);
    if (trimmed.empty())
      return std::unexpected(
          TerminalError::invalid_input(std::string("proposal command is empty")));
    it->second.executing = true;  // a second approval meanwhile finds it taken
  }
  const std::string line = std::string(text::trim_white_space(copy.command)) + "\n";
  auto written = write_input(copy.session_id, line);  // no proposal lock held while writing
  std::lock_guard lock(proposals_mutex_);
  auto it = proposals_.find(id);
  if (!written) {
    if (it != proposals_.end()) it->second.executing = false;
    return std::unexpected(written.error());
  }
  copy.status = "executed";
  if (it != proposals_.end()) {
    it->second.executing = false;
    it->second.executed = true;
    it->second.proposal.status = "executed";
  }
  return copy;
}

std::vector<AgentCommandProposal> OperatorTerminalManager::all_proposals() const {
  std::vector<std::pair<std::uint64_t, AgentCommandProposal>> numbered;
  {
    std::lock_guard lock(proposals_mutex_);
    for (const auto& [id, stored] : proposals_)
      numbered.emplace_back(stored.number, stored.proposal);
  }
  // Newest first; proposals of the same millisecond by their numbers, newest first too.
  std::ranges::sort(numbered, [](const auto& a, const auto& b) {
    if (a.second.created_at_unix_ms != b.second.created_at_unix_ms)
      return a.second.created_at_unix_ms > b.second.created_at_unix_ms;
    return a.first > b.first;
  });
  std::vector<AgentCommandProposal> out;
  for (auto& [n, p] : numbered) out.push_back(std::move(p));
  return out;
}

std::vector<AgentCommandProposal> OperatorTerminalManager::list_agent_proposals(
    const base::Uuid& agent) const {
  const std::string text = base::to_string(agent);
  auto all = all_proposals();
  std::erase_if(all, [&](const AgentCommandProposal& p) { return p.agent_id != text; });
  return all;
}

std::optional<AgentCommandProposal> OperatorTerminalManager::find_proposal(
    std::string_view id) const {
  std::lock_guard lock(proposals_mutex_);
  auto it = proposals_.find(id);
  if (it == proposals_.end()) return std::nullopt;
  return it->second.proposal;
}

}  // namespace velmiros::runtime::operator_terminal
