// What the rest of the system sees of a session's output: redacted snapshots of live and
// archived sessions, an agent's sessions with the archived ones merged in, archive lookup and
// deletion, and the links found in the output.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "operator_terminal/terminal_session.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"
#include "velmiros/runtime/tools/process/secret_redaction.hpp"
#include "velmiros/runtime/tools/process/terminal_links.hpp"

namespace velmiros::runtime::operator_terminal {
namespace {

std::size_t clamp_size(std::uint64_t value) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}

bool is_regular_file_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Session ids are UUIDs made by the manager: any other text names no archive, and never
// reaches a path.
bool is_session_id(std::string_view id) {
  return base::is_valid_uuid_text(id);
}

}  // namespace

TerminalSnapshot OperatorTerminalManager::live_snapshot(const TerminalSession& constant) const {
  auto& session = const_cast<TerminalSession&>(constant);  // only its locks are taken
  TerminalSnapshot snapshot;
  snapshot.session_id = session.id;
  snapshot.agent_id = session.agent_text;
  snapshot.mode = std::string(terminal_mode_name(session.current_mode()));
  snapshot.cwd = display_path(session.cwd);
  snapshot.shell = session.shell;
  {
    std::lock_guard lock(session.pty_mutex);
    snapshot.alive = session.pty && session.pty->running();
  }
  {
    std::lock_guard lock(session.scrollback_mutex);
    snapshot.tail_lines = tools::redact_secret_assignments(
        session.scrollback, clamp_size(config_.agent_read.prompt_tail_lines),
        clamp_size(config_.agent_read.prompt_tail_bytes));
  }
  snapshot.tail_redacted = true;
  return snapshot;
}

std::optional<TerminalSnapshot> OperatorTerminalManager::archived_snapshot(
    std::string_view id, const base::Uuid& agent) const {
  if (!is_session_id(id)) return std::nullopt;
  auto text = read_text(archive_root() / base::to_string(agent) / (std::string(id) + ".json"));
  if (!text) return std::nullopt;
  auto file = read_archive_file_text(*text);
  if (!file || file->session.id != id) return std::nullopt;
  TerminalSnapshot snapshot;
  snapshot.session_id = file->session.id;
  snapshot.agent_id = file->session.agent_id;
  snapshot.mode = file->session.mode;
  snapshot.cwd = file->session.cwd;
  snapshot.shell = file->session.shell;
  snapshot.tail_lines = std::move(file->tail_lines);
  snapshot.alive = false;
  snapshot.tail_redacted = true;
  return snapshot;
}

TerminalResult<TerminalSnapshot> OperatorTerminalManager::terminal_snapshot(
    std::string_view id) const {
  if (auto session = find_session(id)) return live_snapshot(*session);
  if (auto owner = archived_session_agent(id)) {
    if (auto snapshot = archived_snapshot(id, *owner)) return std::move(*snapshot);
  }
  return std::unexpected(TerminalError::not_found("session " + std::string(id) + " not found"));
}

TerminalResult<TerminalSnapshot> OperatorTerminalManager::terminal_snapshot_for_agent(
    std::string_view id, const base::Uuid& agent) const {
  if (auto session = find_session(id)) {
    if (session->agent != agent) {
      return std::unexpected(TerminalError::refused(
          std::string("operator terminal session belongs to another agent")));
    }
    return live_snapshot(*session);
  }
  if (auto snapshot = archived_snapshot(id, agent)) return std::move(*snapshot);
  return std::unexpected(TerminalError::not_found("session " + std::string(id) + " not found"));
}

std::optional<base::Uuid> OperatorTerminalManager::archived_session_agent(
    std::string_view id) const {
  if (!is_session_id(id)) return std::nullopt;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(archive_root(), error)) {
    const auto file = entry.path() / (std::string(id) + ".json");
    if (!is_regular_file_no_follow(file)) continue;
    auto text = read_text(file);
    if (!text) return std::nullopt;
    auto archive = read_archive_file_text(*text);
    if (!archive) return std::nullopt;
    return base::parse_uuid_any_form(archive->session.agent_id);
  }
  return std::nullopt;
}

TerminalResult<void> OperatorTerminalManager::delete_archived_session(const base::Uuid& agent,
                                                                      std::string_view id) const {
  if (!is_session_id(id)) return {};  // no such file can exist
  const auto file = archive_root() / base::to_string(agent) / (std::string(id) + ".json");
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return {};
  std::error_code error;
  std::filesystem::remove(file, error);
  if (error) return std::unexpected(TerminalError::io("archive delete failed: " + error.message()));
  return {};
}

std::vector<OperatorTerminalSessionInfo> OperatorTerminalManager::list_sessions(
    const base::Uuid& agent) const {
  std::vector<OperatorTerminalSessionInfo> out;
  std::vector<std::string> live_ids;
  for (auto& info : live_sessions()) {
    if (info.agent_id != base::to_string(agent)) continue;
    live_ids.push_back(info.id);
    out.push_back(std::move(info));
  }
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(archive_root() / base::to_string(agent), error)) {
    const auto& path = entry.path();
    if (path.extension() != ".json" || path.stem().empty()) continue;
    auto text = read_text(path);
    if (!text) continue;
    auto file = read_archive_file_text(*text);
    if (!file) continue;
    if (std::ranges::find(live_ids, file->session.id) != live_ids.end()) continue;
    out.push_back(std::move(file->session));
  }
  auto key = [](const OperatorTerminalSessionInfo& s) {
    return s.archived_at_unix_ms.value_or(s.created_at_unix_ms);
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return key(a) > key(b); });
  return out;
}

std::vector<std::string> OperatorTerminalManager::session_links(std::string_view id,
                                                                const base::Uuid& agent) const {
  auto snapshot = terminal_snapshot_for_agent(id, agent);
  if (!snapshot) return {};
  return tools::detect_terminal_links(snapshot->tail_lines);
}

}  // namespace velmiros::runtime::operator_terminal
