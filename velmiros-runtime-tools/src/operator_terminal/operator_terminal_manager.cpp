// The operator terminal's sessions: starting a shell, its reader, input, resize, mode, close
// and the archive file an ended session leaves.
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "operator_terminal/terminal_session.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/host_vesk/host_vesk_snapshot.hpp"
#include "velmiros/runtime/tools/process/secret_redaction.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::operator_terminal {
namespace {

constexpr std::string_view kLogTarget = "velmiros_runtime::operator_terminal";
// A floor, not a limit: archive_session takes the larger of this and the configured prompt tail,
// so a setting of 20 lines still archives with 80, while 200 stays 200.
constexpr std::size_t kArchiveMinTailLines = 80;
constexpr std::size_t kArchiveMinTailBytes = 8192;
// Bounds one read of an idle terminal; the read then returns 0 and the reader loop gets to look at
// its stop token again.
constexpr std::chrono::milliseconds kReaderWait{250};

// Saturates where std::size_t is narrower than 64 bits. With a 32-bit size a plain cast would turn
// 4294967296 into 0; here it becomes 4294967295.
std::size_t clamp_size(std::uint64_t value) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists_any(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The program folder of the VESK virtual environment, when one exists: that of the first
// existing environment folder, whether or not its program folder is there yet. An environment
// laid out with `Scripts` alone keeps that folder; every other one has `bin`.
std::optional<std::filesystem::path> vesk_scripts_dir(const base::EnvMap& host,
                                                      const std::filesystem::path& home) {
  HostVeskContext context{EnvLookup([&host](std::string_view name) { return host.get(name); }),
                          home};
  const auto roots = desktop_venv_roots(context);
  if (roots.empty()) return std::nullopt;
  std::error_code error;
  const auto& root = roots.front();
  // The error_code overloads do not throw, so an unreadable folder simply counts as no directory.
  // With both folders present, `bin` wins.
  if (!std::filesystem::is_directory(root / "bin", error) &&
      std::filesystem::is_directory(root / "Scripts", error)) {
    return root / "Scripts";
  }
  return root / "bin";
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  return path.string();
}

std::string_view terminal_mode_name(TerminalMode mode) {
  return mode == TerminalMode::Assist ? "assist" : "private";
}

// Whatever is not recognised becomes private, the narrower choice: " Shared " is trimmed and
// lowered to assist, while a misspelling or an empty text gives private.
TerminalMode parse_terminal_mode(std::string_view text) {
  const std::string lower = text::to_ascii_lower(text::trim_white_space(text));
  return lower == "assist" || lower == "shared" ? TerminalMode::Assist : TerminalMode::Private;
}

OperatorTerminalManager::OperatorTerminalManager(types::TerminalConfig config,
                                                 std::filesystem::path home_dir,
                                                 const base::EnvMap& host)
    : config_(std::move(config)), home_dir_(std::move(home_dir)), host_(host) {}

// The ids are copied first because close_session takes the same mutex exclusively. Closing also
// joins each reader thread, which uses this manager's config_ while archiving, so it has to happen
// before the members are destroyed.
OperatorTerminalManager::~OperatorTerminalManager() {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)close_session(id);  // an id closed meanwhile is no failure
}

TerminalMode OperatorTerminalManager::resolve_terminal_mode(
    const std::optional<std::string>& requested,
    const std::optional<std::string>& manifest_mode) const {
  // The first value present decides, even an unrecognised one: a request of "foo" gives private
  // although the manifest says assist.
  if (requested) return parse_terminal_mode(*requested);
  if (manifest_mode) return parse_terminal_mode(*manifest_mode);
  return parse_terminal_mode(config_.default_mode);
}

std::optional<OperatorTerminalManager::ResolvedShell> OperatorTerminalManager::resolve_shell(
    const std::optional<std::string>& requested) const {
  std::string wanted;
  if (requested) wanted = std::string(text::trim_white_space(*requested));
  // A request that is absent or only white space falls back to the configured shell; if that is
  // blank too, the result is nullopt.
  if (wanted.empty()) wanted = std::string(text::trim_white_space(config_.operator_.shell));
  const std::string path_value = host_.get("PATH").value_or("");
  // stat follows links, so a link to an executable regular file passes, while a directory with its
  // execute bit set does not.
  auto runnable = [](const std::filesystem::path& p) {
    struct stat info {};
    return ::stat(p.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (wanted == "auto" || wanted == "path") {
    // The user's login shell, else the POSIX shell every system has.
    if (auto login = host_.get("SHELL"); login && !login->empty()) {
      std::filesystem::path p(*login);
      if (p.is_absolute() && runnable(p)) return ResolvedShell{p.string(), p.string()};
      // Reached when SHELL is a bare name such as "zsh", or a path that cannot be run. Each folder
      // on the host's PATH is tried before /bin/sh is taken.
      if (auto found = find_program_on(path_value, *login)) {
        return ResolvedShell{found->string(), found->string()};
      }
    }
    return ResolvedShell{"/bin/sh", "/bin/sh"};
  }
  if (wanted.empty()) return std::nullopt;
  std::filesystem::path p(wanted);
  if (p.is_absolute()) {
    // Only existence is checked for an absolute path. A file that cannot be executed passes here
    // and is reported by PtyProcess::start, when the exec fails.
    if (exists_any(p)) return ResolvedShell{p.string(), p.string()};
    return std::nullopt;
  }
  // A name found on the path stays the name it was given; only the terminal needs the file.
  if (auto found = find_program_on(path_value, wanted))
    return ResolvedShell{wanted, found->string()};
  return std::nullopt;
}

std::map<std::string, std::string, std::less<>> OperatorTerminalManager::build_terminal_env(
    bool& vesk_on_path) const {
  // The shell is a child like any other: the daemon's keys and secrets stay out of it.
  auto env = tools::subprocess_base_env(host_, {});
  std::map<std::string, std::string, std::less<>> out(env.begin(), env.end());
  // Set only when the inherited environment has none, so a TERM that came through from the host is
  // kept.
  if (!out.contains("TERM")) out["TERM"] = "xterm-256color";
  vesk_on_path = false;
  if (!config_.operator_.prepend_vesk_path) return out;
  std::vector<std::string> prefix;
  if (auto scripts = vesk_scripts_dir(host_, home_dir_)) {
    prefix.push_back(scripts->string());
    vesk_on_path = true;
  }
  prefix.push_back((home_dir_ / "bin").string());
  std::string joined;
  // With /v/bin, /h/bin and an inherited /usr/bin the result is /v/bin:/h/bin:/usr/bin, so the
  // VESK programs are found first. This affects lookups inside the shell; the shell itself is
  // looked up on the host's unchanged PATH.
  for (const auto& dir : prefix) joined += dir + ":";
  joined += out["PATH"];
  out["PATH"] = joined;
  out[std::string(kOperatorTerminalVariable)] = "1";
  return out;
}

TerminalResult<OperatorTerminalSessionInfo> OperatorTerminalManager::spawn_operator_terminal(
    const base::Uuid& agent, std::filesystem::path cwd, std::uint16_t cols, std::uint16_t rows,
    TerminalMode mode, const std::optional<std::string>& shell) {
  if (!config_.enabled)
    return std::unexpected(
        TerminalError::refused(std::string("operator terminal is disabled in config")));
  // The count and the insert share the lock, so two spawns cannot both take the last place.
  std::unique_lock lock(sessions_mutex_);
  // A session whose shell has exited still counts: the reader thread does not remove it from the
  // map, close_session does.
  const auto owned = std::ranges::count_if(
      sessions_, [&](const auto& entry) { return entry.second->agent == agent; });
  // With a maximum of 2, the third spawn is refused; a maximum of 0 refuses every one.
  if (static_cast<std::uint64_t>(owned) >= config_.max_sessions_per_agent) {
    return std::unexpected(TerminalError::refused("max operator terminal sessions per agent (" +
                                                  std::to_string(config_.max_sessions_per_agent) +
                                                  ") reached"));
  }
  auto program = resolve_shell(shell);
  if (!program) {
    // Repeats the fallback of resolve_shell, so that the message names the shell that was really
    // looked for.
    std::string wanted(text::trim_white_space(shell.value_or("")));
    if (wanted.empty()) wanted = std::string(text::trim_white_space(config_.operator_.shell));
    return std::unexpected(TerminalError::not_found("configured shell not found: " + wanted));
  }
  auto session = std::make_shared<TerminalSession>();
  PtyOptions options;
  options.program = program->program;
  // Also fills vesk_on_path of the new session, through the reference.
  options.environment = build_terminal_env(session->vesk_on_path);
  const std::string& shown = program->text;
  // "powershell" may stand anywhere in the text, but "pwsh" has to end it, so a folder of that
  // name does not add the option to another shell.
  if (shown.find("powershell") != std::string::npos || shown.ends_with("pwsh") ||
      shown.ends_with("pwsh.exe")) {
    options.args.push_back("-NoLogo");
  }
  options.working_directory = cwd;
  options.cols = cols;
  options.rows = rows;
  // Start waits for the outcome of the exec, so a missing working folder or an unusable program
  // comes back as an error here. Nothing is in the map yet and nothing has to be undone there.
  auto pty = PtyProcess::start(options);
  if (!pty) return std::unexpected(std::move(pty.error()));

  session->id = base::to_string(base::new_uuid_v4());
  session->agent = agent;
  session->agent_text = base::to_string(agent);
  session->cwd = std::move(cwd);
  session->shell = shown;
  // The reader thread archives with these start values, while mode, cols and rows below may be
  // changed by other threads during the session.
  session->spawn_mode = std::string(terminal_mode_name(mode));
  session->spawn_cols = cols;
  session->spawn_rows = rows;
  session->max_scrollback = clamp_size(config_.max_scrollback_bytes);
  session->pty = std::move(*pty);
  session->cols = cols;
  session->rows = rows;
  session->mode = mode;
  // Started after the fields above are set, because the loop reads pty and max_scrollback at once.
  // The lambda shares ownership of the session but holds a bare pointer to the manager, which
  // therefore has to outlive the thread; the destructor sees to that by closing the sessions.
  session->reader = std::jthread(
      [this, session](std::stop_token stop) { reader_loop(session, std::move(stop)); });
  sessions_.emplace(session->id, session);
  // Runs with sessions_mutex_ held, so session_info must not take that mutex. It locks pty_mutex
  // inside it, and code holding pty_mutex must for that reason not wait for sessions_mutex_.
  return session_info(*session);
}

void OperatorTerminalManager::reader_loop(std::shared_ptr<TerminalSession> session,
                                          std::stop_token stop) {
  // The loop keeps its own share of the process: when close_session takes the session's pointer
  // away, the descriptor stays open until this read has returned. Reading without pty_mutex lets
  // input and resizes go on meanwhile.
  std::shared_ptr<PtyProcess> pty;
  {
    std::lock_guard lock(session->pty_mutex);
    pty = session->pty;
  }
  std::array<char, kReadChunkBytes> buffer{};
  while (pty && !stop.stop_requested()) {
    // Three outcomes: bytes, 0 after a timeout or a stop request, or an error. Closed is the
    // ordinary end, once no process holds the terminal open, and is therefore not logged.
    auto got = pty->read(buffer, kReaderWait, stop);
    if (!got) {
      if (got.error().kind != TerminalErrorKind::Closed) {
        base::log(base::LogLevel::debug, kLogTarget, "operator terminal pty read ended",
                  {{"error", got.error().text()}});
      }
      break;
    }
    if (*got == 0) continue;
    std::string chunk(buffer.data(), *got);
    {
      std::lock_guard lock(session->scrollback_mutex);
      session->scrollback += chunk;
      // Drops the oldest bytes: with a maximum of 10, 8 bytes kept and a chunk of 5 make 13, so
      // the first 3 go. A maximum of 0 keeps nothing.
      if (session->scrollback.size() > session->max_scrollback) {
        session->scrollback.erase(0, session->scrollback.size() - session->max_scrollback);
      }
    }
    // The chunk is moved away here, so the scrollback has to take its copy first.
    session->output.send(std::move(chunk));
  }
  // Reached both when the shell ends by itself and when close_session stops the loop. After the
  // first the session stays in the map, reported as not alive, until it is closed.
  archive_session(*session, session->spawn_mode, session->spawn_cols, session->spawn_rows);
}

// The shared pointer keeps the session valid after the lock is released, even if close_session
// erases it at that moment. Callers then find its pty empty and have to check for that.
std::shared_ptr<TerminalSession> OperatorTerminalManager::find_session(std::string_view id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

OperatorTerminalSessionInfo OperatorTerminalManager::session_info(
    const TerminalSession& constant) const {
  auto& session = const_cast<TerminalSession&>(constant);  // only its locks are taken
  OperatorTerminalSessionInfo info;
  info.id = session.id;
  info.agent_id = session.agent_text;
  info.cwd = display_path(session.cwd);
  info.mode = std::string(terminal_mode_name(session.current_mode()));
  info.shell = session.shell;
  {
    std::lock_guard lock(session.pty_mutex);
    // running() also collects the exit status of a shell that has ended, so asking for the
    // information is what reaps it in a session still open.
    info.alive = session.pty && session.pty->running();
  }
  info.created_at_unix_ms = unix_millis_now();
  info.cols = session.cols;
  info.rows = session.rows;
  info.vesk_on_path = session.vesk_on_path;
  return info;
}

std::optional<OperatorTerminalSessionInfo> OperatorTerminalManager::get_session_info(
    std::string_view id) const {
  auto session = find_session(id);
  if (!session) return std::nullopt;
  return session_info(*session);
}

// The pointers are copied under the lock and queried after it, so a session busy with a long write
// does not hold up spawns and closes. Sessions whose shell has ended are listed too, with alive
// false.
std::vector<OperatorTerminalSessionInfo> OperatorTerminalManager::live_sessions() const {
  std::vector<std::shared_ptr<TerminalSession>> all;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) all.push_back(session);
  }
  std::vector<OperatorTerminalSessionInfo> out;
  for (const auto& session : all) out.push_back(session_info(*session));
  return out;
}

std::optional<base::Uuid> OperatorTerminalManager::live_session_agent(std::string_view id) const {
  auto session = find_session(id);
  if (!session) return std::nullopt;
  return session->agent;
}

std::optional<std::pair<std::string, TerminalMode>> OperatorTerminalManager::first_session_of(
    const base::Uuid& agent) const {
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_) {
    // First in the map's order of random ids, which says nothing about which session started
    // first.
    if (session->agent == agent) return std::pair{id, session->current_mode()};
  }
  return std::nullopt;
}

TerminalResult<void> OperatorTerminalManager::write_input(std::string_view id,
                                                          std::string_view bytes) {
  auto session = find_session(id);
  if (!session)
    return std::unexpected(TerminalError::not_found("session " + std::string(id) + " not found"));
  // Held for the whole write, so the input of two callers, such as an approved command and the
  // operator's keys, is not mixed. If the shell reads nothing, write_all waits up to about 50
  // times 100 ms, and a resize or close of this session waits with it.
  std::lock_guard lock(session->pty_mutex);
  if (!session->pty)
    return std::unexpected(TerminalError::closed(std::string("session pty closed")));
  // A failure may come after part of the bytes was typed, so an error does not mean that the shell
  // received nothing.
  if (auto written = session->pty->write_all(bytes); !written) {
    return std::unexpected(TerminalError::io("write failed: " + written.error().text()));
  }
  return {};
}

TerminalResult<void> OperatorTerminalManager::resize_session(std::string_view id,
                                                             std::uint16_t cols,
                                                             std::uint16_t rows) {
  auto session = find_session(id);
  if (!session)
    return std::unexpected(TerminalError::not_found("session " + std::string(id) + " not found"));
  session->cols = cols;
  session->rows = rows;
  std::lock_guard lock(session->pty_mutex);
  if (!session->pty)
    return std::unexpected(TerminalError::closed(std::string("session pty closed")));
  // Setting the size makes the kernel signal the terminal's foreground programs when it changed,
  // so that they can redraw.
  if (auto resized = session->pty->resize(cols, rows); !resized) {
    return std::unexpected(TerminalError::io("resize failed: " + resized.error().text()));
  }
  return {};
}

TerminalResult<void> OperatorTerminalManager::set_session_mode(std::string_view id,
                                                               TerminalMode mode) {
  auto session = find_session(id);
  if (!session)
    return std::unexpected(TerminalError::not_found("session " + std::string(id) + " not found"));
  std::lock_guard lock(session->mode_mutex);
  session->mode = mode;
  return {};
}

TerminalResult<void> OperatorTerminalManager::close_session(std::string_view id) {
  std::shared_ptr<TerminalSession> session;
  {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
      return std::unexpected(TerminalError::not_found("session " + std::string(id) + " not found"));
    session = std::move(it->second);
    // Erased before anything slow happens: the id is unknown to later calls, a second close gets
    // not found, and the agent's place is free again.
    sessions_.erase(it);
  }
  // A first archive is written while the shell still runs. The reader writes the same file again
  // when it ends, with the output that arrived in between.
  archive_session(*session, terminal_mode_name(session->current_mode()), session->cols,
                  session->rows);
  std::shared_ptr<PtyProcess> pty;
  {
    std::lock_guard lock(session->pty_mutex);
    pty = std::move(session->pty);
  }
  // Sends a hang-up to the shell's process group and kills it if the shell has not ended after 500
  // ms. Called without pty_mutex, so that wait does not block others using the session.
  if (pty) pty->close();
  std::jthread reader;
  {
    std::lock_guard lock(session->reader_mutex);
    reader = std::move(session->reader);
  }
  if (reader.joinable()) {
    // The read looks at the token at least every 100 ms, so the join is short even when a process
    // that left the group still holds the terminal open. The join must not run on the reader
    // thread itself, which would wait for its own end.
    reader.request_stop();
    reader.join();
  }
  // The reader has ended: the open streams of this session see the end of its output.
  session->output.close();
  return {};
}

std::optional<OutputChannel::Receiver> OperatorTerminalManager::subscribe_output(
    std::string_view id) const {
  auto session = find_session(id);
  if (!session) return std::nullopt;
  return session->output.subscribe();
}

void OperatorTerminalManager::archive_session(const TerminalSession& constant,
                                              std::string_view mode, std::uint16_t cols,
                                              std::uint16_t rows) const {
  auto& session = const_cast<TerminalSession&>(constant);  // only its scrollback lock is taken
  OperatorTerminalArchiveFile file;
  file.session.id = session.id;
  file.session.agent_id = session.agent_text;
  file.session.cwd = display_path(session.cwd);
  file.session.mode = std::string(mode);
  file.session.shell = session.shell;
  file.session.alive = false;
  const std::uint64_t now = unix_millis_now();
  file.session.created_at_unix_ms = now;
  file.session.cols = cols;
  file.session.rows = rows;
  file.session.vesk_on_path = session.vesk_on_path;
  file.session.archived = true;
  file.session.archived_at_unix_ms = now;
  {
    std::lock_guard lock(session.scrollback_mutex);
    // The tail is redacted before it reaches the file. The scrollback lock is needed because the
    // reader may still be appending when close_session archives.
    file.tail_lines = tools::redact_secret_assignments(
        session.scrollback,
        std::max(clamp_size(config_.agent_read.prompt_tail_lines), kArchiveMinTailLines),
        std::max(clamp_size(config_.agent_read.prompt_tail_bytes), kArchiveMinTailBytes));
  }
  file.archived_at_unix_ms = now;
  const auto dir = archive_root() / session.agent_text;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return;
  // Archiving is best effort: a session ends whether or not its file could be written. What
  // the operator typed is for the operator alone: the file is readable by its owner only.
  constexpr auto kOwnerOnly =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Named by session id, so the second archive of a session replaces the first instead of adding
  // one. The atomic write means a reader finds the old file or the new one, not half of either.
  if (!base::write_file_atomic(dir / (session.id + ".json"), archive_file_text(file), kOwnerOnly)) {
    return;
  }
  // Keep the newest archives; the rest are removed.
  struct Entry {
    std::filesystem::path path;
    std::filesystem::file_time_type time;
  };
  std::vector<Entry> entries;
  for (const auto& item : std::filesystem::directory_iterator(dir, error)) {
    if (item.path().extension() != ".json" || item.path().stem().empty()) continue;
    // A separate code per file: one that disappears between the listing and this call is skipped
    // and the others still count.
    std::error_code time_error;
    auto time = std::filesystem::last_write_time(item.path(), time_error);
    if (!time_error) entries.push_back({item.path(), time});
  }
  if (entries.size() <= kArchivesKeptPerAgent) return;
  // Newest first, so everything from the limit on is oldest: with a limit of 3 and 5 files, those
  // at 3 and 4 are removed. A removal that fails is ignored and comes up again at the agent's next
  // archive.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time > b.time; });
  for (std::size_t i = kArchivesKeptPerAgent; i < entries.size(); ++i) {
    std::error_code remove_error;
    std::filesystem::remove(entries[i].path, remove_error);
  }
}

}  // namespace velmiros::runtime::operator_terminal
