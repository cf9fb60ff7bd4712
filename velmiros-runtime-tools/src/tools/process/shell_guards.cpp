// The path guard, the PID guard and the pipeline that runs them for shell_exec.
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

#include <glob.h>

#include <algorithm>
#include <array>
#include <list>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/process/pattern.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/runtime/tools/process/shell_words.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::shell_argv_guard");
  return log;
}

constexpr std::string_view kPkillDirect =
    "shell_pid_guard: `pkill` / `killall` are blocked in shell_exec — they can terminate "
    "unrelated host processes. Use `process_kill` with a `process_id` from `process_start` / "
    "`process_list`.";
constexpr std::string_view kPkillShell =
    "shell_pid_guard: `pkill` / `killall` are blocked in unrestricted shell_exec. Use "
    "`process_kill` with a `process_id` from `process_start` / `process_list`.";
constexpr std::string_view kKillNoAgent =
    "shell_pid_guard: cannot verify `kill` targets without an agent context.";
constexpr std::string_view kKillNoManager =
    "shell_pid_guard: process manager unavailable; cannot verify `kill` targets.";
constexpr std::string_view kTaskkillNoAgent =
    "shell_pid_guard: cannot verify `taskkill` targets without an agent context.";
constexpr std::string_view kTaskkillNoManager =
    "shell_pid_guard: process manager unavailable; cannot verify `taskkill` targets.";
constexpr std::string_view kTaskkillShellNoAgent =
    "shell_pid_guard: cannot verify `taskkill` without an agent context.";
constexpr std::string_view kTaskkillShellNoManager =
    "shell_pid_guard: process manager unavailable; cannot verify `taskkill`.";

std::string not_owned(std::uint32_t pid) {
  return "shell_pid_guard: PID " + std::to_string(pid) +
         " is not a `process_start` child owned by this agent. Use `process_kill` with the "
         "`process_id` from `process_list`.";
}
std::string not_owned_taskkill_shell(std::uint32_t pid) {
  return "shell_pid_guard: PID " + std::to_string(pid) +
         " is not a `process_start` child owned by this agent.";
}

// The process-wide canonical path cache: 512 entries, least recently used evicted.
class CanonicalCache {
 public:
  std::optional<std::optional<fs::path>> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, std::optional<fs::path> value) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > 512) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::optional<fs::path>>> order_;
  std::unordered_map<std::string, decltype(order_)::iterator> index_;
};

CanonicalCache& canonical_cache() {
  static CanonicalCache cache;
  return cache;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Backslashes as slashes, "." dropped, ".." taking the component before it.
std::string normalise_lexically(std::string_view text) {
  std::string slashed(text);
  std::ranges::replace(slashed, '\\', '/');
  bool absolute = slashed.starts_with('/');
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= slashed.size()) {
    auto next = slashed.find('/', at);
    if (next == std::string::npos) next = slashed.size();
    std::string part = slashed.substr(at, next - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = next + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

bool textually_under(std::string_view path, std::string_view root) {
  std::string p = normalise_lexically(path);
  std::string r = normalise_lexically(root);
  while (r.size() > 1 && r.ends_with('/')) r.pop_back();
  if (r.empty()) return false;
  if (p == r) return true;
  if (r == "/") return p.starts_with('/');
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

bool is_windows_system_path(std::string_view text) {
  std::string lowered = text::to_ascii_lower(text);
  for (std::string_view prefix :
       {"c:\\windows\\", "c:\\program files\\", "c:\\program files (x86)\\", "c:\\programdata\\"}) {
    if (lowered.starts_with(prefix)) return true;
  }
  return false;
}

std::string strip_quotes(std::string_view word) {
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  while (!word.empty() && word.front() == '\'') word.remove_prefix(1);
  while (!word.empty() && word.back() == '\'') word.remove_suffix(1);
  return std::string(word);
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

std::string path_message(std::string_view path, std::string_view context, std::size_t extras) {
  return "shell_path_guard[PATH_OUTSIDE_ALLOWLIST] path=" + text::to_valid_utf8(path) +
         " context=" + std::string(context) + " extra_prefix_rules=" + std::to_string(extras) +
         " | hint: use workspace-relative paths, `vesk-library/...` in file tools, or add a root "
         "to [exec_policy].extra_allowed_path_prefixes in config.toml or the agent manifest.";
}

// The device files a command may always name for its streams (2>/dev/null).
bool is_stream_device(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kDevices{
      "/dev/null",   "/dev/zero", "/dev/stdin",  "/dev/stdout",
      "/dev/stderr", "/dev/tty",  "/dev/random", "/dev/urandom"};
  return std::ranges::find(kDevices, path) != kDevices.end();
}

std::string protected_message(std::string_view path) {
  return "shell_path_guard[PROTECTED_PATH] path=" + text::to_valid_utf8(path) +
         " | the daemon's configuration, secrets and databases and other agents' data are "
         "closed to shell commands as they are to the file tools.";
}

// The candidate as the file system will take it: canonical when it exists, else its existing
// ancestor resolved with the rest appended.
fs::path resolved_candidate(std::string_view candidate) {
  if (auto canonical = canonicalize_cached(candidate)) return *canonical;
  std::error_code error;
  auto weak = fs::weakly_canonical(fs::path(std::string(candidate)), error);
  return error ? fs::path(std::string(candidate)).lexically_normal() : weak;
}

// /proc/<pid>, /proc/self, /proc/thread-self and /dev/fd: the entries of running processes,
// the daemon's among them (its environment, memory, open files and working folder). A path
// that passes through one on its way (/proc/self/cwd/../x) reaches it too; judged as written
// and as resolved, since /proc/self is the guard's own process when resolved here.
bool is_process_entry(std::string_view path) {
  for (std::string_view prefix : {"/dev/fd", "/proc/self", "/proc/thread-self"}) {
    if (path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/')) return true;
  }
  if (!path.starts_with("/proc/")) return false;
  std::string_view rest = path.substr(6);
  rest = rest.substr(0, rest.find('/'));
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

bool names_process_entry(std::string_view candidate) {
  auto passes_through = [](std::string_view path) {
    std::string slashed(path);
    std::ranges::replace(slashed, '\\', '/');
    if (!slashed.starts_with('/')) return false;
    std::vector<std::string> parts;
    for (std::size_t at = 1; at <= slashed.size();) {
      auto next = std::min(slashed.find('/', at), slashed.size());
      std::string part = slashed.substr(at, next - at);
      at = next + 1;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      if (part.empty() || part == ".") continue;
      parts.push_back(std::move(part));
      std::string walked;
      for (const auto& each : parts) walked += "/" + each;
      if (is_process_entry(walked)) return true;
    }
    return false;
  };
  return passes_through(candidate) || passes_through(resolved_candidate(candidate).string());
}

std::string process_entry_message(std::string_view path) {
  return "shell_path_guard[PROCESS_ENTRY] path=" + text::to_valid_utf8(path) +
         " | the entries of running processes (/proc/<pid>, /proc/self, /dev/fd) hold the "
         "daemon's environment and memory and are closed to shell commands.";
}

constexpr std::string_view kUnknownFolderMessage =
    "shell_path_guard[UNKNOWN_FOLDER] | the folder `cd` moves to is built at run time, so the "
    "paths after it cannot be checked. Write the folder in the command.";

// What a command line names, for the path guard.
struct PathReading {
  std::vector<std::string> candidates;
  std::vector<std::string> link_targets;  // what ln makes links to
  bool unknown_folder = false;            // cd to a folder built at run time
  bool unsplittable = false;              // a script inside it (sh -c '...') cannot be split
};

std::string deny_path(const ShellGuardRequest& request, std::string message) {
  ++shell_guard_counters().path_enforce_denies;
  if (request.audit)
    request.audit->append_audit(request.agent_id, "path_enforce", message, "denied");
  return message;
}

// Warn mode lets the command run; the violation is counted, logged and audited.
void warn_path_guard(const ShellGuardRequest& request, const std::string& detail) {
  ++shell_guard_counters().path_warn_events;
  logger().warn("shell_path_guard warn mode", {{"message", detail}});
  if (request.audit)
    request.audit->append_audit(request.agent_id, "path_warn", detail, "warn_only");
}

// Judges what the command names; the first outside path in enforce mode is the refusal. What
// holds the daemon's secrets is refused in warn mode too (warn mode reports paths outside the
// roots, it does not open the secrets): a protected file of the home (its secrets,
// configuration, databases, other agents' folders), a link to the home or a folder above it,
// the entries of running processes, and what follows a cd nobody can follow.
std::optional<std::string> judge_paths(const PathReading& reading, const PathGuardRoots& roots,
                                       bool raw_form, const ShellGuardRequest& request) {
  std::optional<fs::path> home = request.home_dir ? request.home_dir : roots.canonical_home;
  if (reading.unknown_folder) return deny_path(request, std::string(kUnknownFolderMessage));
  if (reading.unsplittable && request.path_mode == types::ShellPathGuardMode::Enforce) {
    return deny_path(request, std::string(kUnmatchedQuotesMessage));
  }
  if (home) {
    if (auto linked_home = canonicalize_cached(home->string())) {
      for (const auto& target : reading.link_targets) {
        if (base::is_within(resolved_candidate(target), *linked_home)) {
          return deny_path(request, protected_message(target));
        }
      }
    }
  }
  const std::optional<fs::path> canonical_home =
      home ? canonicalize_cached(home->string()) : std::nullopt;
  for (const auto& candidate : reading.candidates) {
    if (is_stream_device(candidate)) continue;
    if (names_process_entry(candidate)) {
      return deny_path(request, process_entry_message(candidate));
    }
    const fs::path resolved = resolved_candidate(candidate);
    // The home itself is closed too: a command handed the folder (tar -C, find, grep -r)
    // reaches every secret in it by names the guard never sees.
    if ((canonical_home && resolved == *canonical_home) ||
        is_protected_home_path(resolved, home, request.workspace_root)) {
      return deny_path(request, protected_message(candidate));
    }
    if (is_path_allowed(candidate, roots)) continue;
    std::string message = path_message(candidate, raw_form ? "raw_shell" : "argv_token",
                                       roots.raw_extra_prefixes.size());
    std::string detail = message + (raw_form ? " raw_shell_fallback" : " argv_token_context");
    if (request.path_mode == types::ShellPathGuardMode::Enforce) {
      ++shell_guard_counters().path_enforce_denies;
      if (request.audit)
        request.audit->append_audit(request.agent_id, "path_enforce", detail, "denied");
      return message;
    }
    warn_path_guard(request, detail);
  }
  return std::nullopt;
}

// The candidates a command that cannot be split names in its long options and include flags,
// judged as the word forms are.
std::optional<std::string> raw_shell_path_guard(std::string_view command,
                                                const PathGuardRoots& roots,
                                                const ShellGuardRequest& request) {
  return judge_paths({.candidates = path_candidates_from_raw(command)}, roots, true, request);
}

bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The values a command gives its variables itself, in the order the guard reads it; none for a
// value computed at run time.
using ShellValues = std::unordered_map<std::string, std::optional<std::string>>;

// The texts a word can become once its variables are expanded: each alternative with `glob`
// set when some part is unknown and stands as `*`, so that the guard judges every file it
// could name.
struct Expansion {
  std::vector<std::string> texts{std::string()};
  bool glob = false;
};

constexpr std::size_t kMaxAlternatives = 64;

void append_each(Expansion& into, const std::vector<std::string>& pieces) {
  std::vector<std::string> joined;
  for (const auto& head : into.texts) {
    for (const auto& piece : pieces) {
      if (joined.size() < kMaxAlternatives) joined.push_back(head + piece);
    }
  }
  into.texts = std::move(joined);
}

bool is_name_char(char c, bool first) {
  return c == '_' || is_ascii_letter(c) || (!first && c >= '0' && c <= '9');
}

Expansion expand_variables(std::string_view text, const base::EnvMap::Values& environment,
                           const ShellValues& locals, int depth = 0);

// The value of ${...} (the text between the braces): plain, with a default (:- - := =), an
// alternative (:+ +) or a check (:? ?). A name nobody set may still be set by a loop or a
// read, so both the default and the unknown `*` are alternatives; pattern operators, lengths
// and indirection are unknown.
std::vector<std::string> braced_value(std::string_view inside,
                                      const base::EnvMap::Values& environment,
                                      const ShellValues& locals, int depth, bool& glob) {
  std::size_t end = 0;
  while (end < inside.size() && is_name_char(inside[end], end == 0)) ++end;
  std::string name(inside.substr(0, end));
  std::string_view rest = inside.substr(end);
  std::optional<std::string> value;
  auto unknown = [&]() -> std::vector<std::string> {
    glob = true;
    return {"*"};
  };
  if (auto local = locals.find(name); local != locals.end()) {
    if (!local->second) return unknown();
    value = local->second;
  } else if (auto given = environment.find(name); given != environment.end()) {
    value = given->second;
  }
  if (name.empty()) return unknown();
  if (rest.empty()) return value ? std::vector<std::string>{*value} : unknown();
  const bool colon = rest.front() == ':';
  if (colon) rest.remove_prefix(1);
  if (rest.empty()) return unknown();
  const char op = rest.front();
  if (op != '-' && op != '=' && op != '+' && op != '?') return unknown();
  auto word = expand_variables(rest.substr(1), environment, locals, depth + 1);
  glob = glob || word.glob;
  const bool set = value && !(colon && value->empty());
  if (op == '?') return value ? std::vector<std::string>{*value} : unknown();
  std::vector<std::string> out;
  if (op == '+') {
    if (set) return word.texts;
    if (!value) out = word.texts;  // a loop may set it
    out.emplace_back();
    return out;
  }
  if (set) return {*value};
  out = word.texts;
  if (!value) {
    out.push_back("*");  // a loop may set it
    glob = true;
  }
  return out;
}

// $NAME, ${NAME} and the ${NAME<op>WORD} forms replaced by what the child will see: what the
// command assigned before, then the child's environment (never the daemon's: a refusal names
// the path it read). Command substitutions stay as written; positional and special parameters
// are unknown.
Expansion expand_variables(std::string_view text, const base::EnvMap::Values& environment,
                           const ShellValues& locals, int depth) {
  Expansion out;
  if (depth > 8) {
    out.texts = {"*"};
    out.glob = true;
    return out;
  }
  std::string plain;
  auto flush = [&] {
    if (!plain.empty()) append_each(out, {plain});
    plain.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      plain += text[i];
      continue;
    }
    const char next = text[i + 1];
    if (next == '{') {
      std::size_t close = i + 2;
      for (int open = 1; close < text.size(); ++close) {
        if (text[close] == '{') ++open;
        if (text[close] == '}' && --open == 0) break;
      }
      if (close >= text.size()) {
        plain += text[i];
        continue;
      }
      flush();
      append_each(out, braced_value(text.substr(i + 2, close - i - 2), environment, locals, depth,
                                    out.glob));
      i = close;
    } else if (is_name_char(next, true)) {
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end], end == i + 1)) ++end;
      flush();
      append_each(
          out, braced_value(text.substr(i + 1, end - i - 1), environment, locals, depth, out.glob));
      i = end - 1;
    } else if (std::string_view("@*#?$!-0123456789").find(next) != std::string_view::npos) {
      flush();
      append_each(out, {"*"});
      out.glob = true;
      ++i;
    } else {
      plain += text[i];
    }
  }
  flush();
  return out;
}

// The files a glob names, relative ones under `folder`.
std::vector<std::string> glob_matches(std::string_view pattern, const fs::path& folder) {
  std::string full;
  if (!pattern.starts_with('/')) {
    for (char c : folder.string()) {
      if (c == '*' || c == '?' || c == '[' || c == '\\') full += '\\';
      full += c;
    }
    full += '/';
  }
  full += pattern;
  // Hidden files too (an unknown variable may name one), but never the . and .. entries a
  // pattern did not write.
  auto names_dot_entry = [](std::string_view path, std::string_view dots) {
    for (std::size_t at = 0; at <= path.size();) {
      auto next = std::min(path.find('/', at), path.size());
      if (path.substr(at, next - at) == dots) return true;
      at = next + 1;
    }
    return false;
  };
  glob_t found{};
  std::vector<std::string> matches;
  if (::glob(full.c_str(), GLOB_NOSORT | GLOB_BRACE | GLOB_PERIOD, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
      std::string_view match = found.gl_pathv[i];
      std::string_view added = match.substr(std::min(match.size(), full.size() - pattern.size()));
      if ((names_dot_entry(added, ".") && !names_dot_entry(pattern, ".")) ||
          (names_dot_entry(added, "..") && !names_dot_entry(pattern, ".."))) {
        continue;
      }
      matches.emplace_back(match);
    }
  }
  ::globfree(&found);
  return matches;
}

bool is_redirection(std::string_view op) {
  return op.find_first_of("<>") != std::string_view::npos;
}

bool is_assignment(std::string_view word) {
  auto equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  for (std::size_t i = 0; i < equals; ++i) {
    char c = word[i];
    if (!(c == '_' || is_ascii_letter(c) || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The paths a command line names, as the child will meet them: absolute words (with the
// pattern filter for sed, awk and grep programs), relative words that exist or climb with
// "..", resolved against the working folder, values of NAME=VALUE and --option=VALUE, and, in
// shell form, redirection targets, ~, variables (with what the command assigned itself),
// glob matches, the folders cd, pushd and popd move to (undone where a subshell, a pipeline
// stage or a background job ends), and the scripts given to a shell with -c or to eval.
class PathReader {
 public:
  PathReader(const base::EnvMap::Values& environment, bool shell)
      : environment_(environment), shell_(shell) {}

  PathReading read(const std::vector<ShellToken>& tokens, fs::path folder) {
    read_into(tokens, std::move(folder), 0);
    return std::move(reading_);
  }

 private:
  static bool is_shell(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kShells{"sh",  "bash", "dash", "zsh",
                                                             "ksh", "ash",  "mksh", "busybox"};
    return std::ranges::find(kShells, name) != kShells.end();
  }
  static bool is_reserved(std::string_view word) {
    static constexpr std::array<std::string_view, 11> kReserved{
        "if", "then", "elif", "else", "while", "until", "do", "!", "{", "time", "exec"};
    return std::ranges::find(kReserved, word) != kReserved.end();
  }

  void add(std::string candidate) {
    if (seen_.insert(candidate).second) reading_.candidates.push_back(std::move(candidate));
  }

  // The candidates one word gives.
  std::vector<std::string> judge(const std::string& word, bool glob, const fs::path& folder) {
    std::vector<std::string> found;
    if (word.empty()) return found;
    if (shell_ && glob) {
      found = glob_matches(word, folder);
      if (!found.empty()) return found;
    }
    auto absolute = path_candidates_from_words({word});
    found.insert(found.end(), absolute.begin(), absolute.end());
    if (word.starts_with('/')) {
      // A pattern-like word that names an existing file is read as that file.
      if (absolute.empty() && exists_no_follow(fs::path(word))) found.push_back(word);
      return found;
    }
    if (word.size() >= 2 && word[1] == ':') return found;  // a drive letter, judged above
    fs::path relative = folder / word;
    if (has_parent_component(word) || exists_no_follow(relative)) found.push_back(relative);
    return found;
  }

  // A script nested deeper than the reader follows is judged as one it cannot split.
  void read_script(const std::string& script, const fs::path& folder, int depth) {
    auto tokens = depth < 4 ? split_shell_tokens(script) : std::nullopt;
    if (tokens) {
      read_into(*tokens, folder, depth + 1);
    } else {
      reading_.unsplittable = true;
      for (auto& candidate : path_candidates_from_raw(script)) add(std::move(candidate));
    }
  }

  // The reader's place in one token list: the working folder as cd and the like move it, and
  // what the current simple command does with its words.
  struct Walk {
    fs::path folder, previous, at_command_start;
    std::vector<fs::path> pushed, subshells;
    std::string cd_kind;  // cd, pushd or popd whose folder word comes next
    bool command_position = true, shell_named = false, script_next = false, linking = false;
    bool evaluating = false, declaring = false;
    bool env_assigning = false;  // env's NAME=VALUE words before the command it runs
    std::string evaluated, previous_op;
    int depth = 0;

    void move_to(fs::path target) { previous = std::exchange(folder, std::move(target)); }
  };

  void read_into(const std::vector<ShellToken>& tokens, fs::path folder, int depth) {
    Walk walk;
    walk.previous = walk.at_command_start = folder;
    walk.folder = std::move(folder);
    walk.depth = depth;
    for (std::size_t index = 0; index < tokens.size(); ++index) {
      const auto& token = tokens[index];
      if (token.op) {
        if (!is_redirection(token.text)) end_command(walk, token.text);
        walk.previous_op = token.text;
        continue;
      }
      read_word(tokens, index, walk);
    }
    end_command(walk, ";");
  }

  void end_command(Walk& w, std::string_view op) {
    const auto home = environment_.find("HOME");
    if (w.cd_kind == "cd" && home != environment_.end()) w.move_to(home->second);  // cd alone
    if (w.cd_kind == "popd" && !w.pushed.empty()) {
      w.move_to(w.pushed.back());
      w.pushed.pop_back();
    }
    if (w.evaluating) read_script(w.evaluated, w.folder, w.depth);
    w.cd_kind.clear();
    w.evaluated.clear();
    w.command_position = true;
    w.shell_named = w.script_next = w.linking = w.evaluating = w.declaring = false;
    w.env_assigning = false;
    // A pipeline stage and a background job run in a subshell: their cd does not last.
    if (op == "|" || op == "&" || op == "|&") w.folder = w.at_command_start;
    if (op == "(") w.subshells.push_back(w.folder);
    if (op == ")" && !w.subshells.empty()) {
      w.folder = w.subshells.back();
      w.subshells.pop_back();
    }
    w.at_command_start = w.folder;
  }

  // The word's texts after variable expansion and ~, as the shell would pass them.
  Expansion expand_word(const ShellToken& token) {
    Expansion expansion;
    expansion.texts = {token.text};
    if (shell_ && token.expands) expansion = expand_variables(token.text, environment_, locals_);
    const auto home = environment_.find("HOME");
    for (auto& word : expansion.texts) {
      if (shell_ && token.tilde && (word == "~" || word.starts_with("~/")) &&
          home != environment_.end()) {
        word = home->second + word.substr(1);
      }
    }
    return expansion;
  }

  // NAME=VALUE: the value is judged as a path where the command uses it (not for export and
  // the like), and recorded for the words after it.
  void read_assignment(const Expansion& expansion, bool substitution, const Walk& w) {
    const std::string& word = expansion.texts.front();
    // What export and the like give is judged where it is used.
    for (const auto& text : expansion.texts) {
      if (w.declaring) break;
      for (auto& found : judge(text.substr(text.find('=') + 1), false, w.folder)) {
        add(std::move(found));
      }
    }
    // A value computed at run time, or one with alternatives, is unknown from here on.
    std::optional<std::string> value = word.substr(word.find('=') + 1);
    if (substitution || expansion.texts.size() > 1) value.reset();
    locals_[word.substr(0, word.find('='))] = std::move(value);
  }

  // The candidates of each text, with the value of --option=VALUE; ln's operands are also
  // link targets.
  void add_word_candidates(const Expansion& expansion, bool glob, const std::string& op,
                           const Walk& w) {
    for (const auto& text : expansion.texts) {
      std::vector<std::string> found;
      if (auto equals = text.find('='); text.starts_with("--") && equals != std::string::npos) {
        found = judge(text.substr(equals + 1), false, w.folder);
      }
      auto own = judge(text, glob, w.folder);
      found.insert(found.end(), own.begin(), own.end());
      for (auto& candidate : found) {
        if (w.linking && !is_redirection(op) && !text.starts_with('-')) {
          reading_.link_targets.push_back(candidate);
        }
        add(std::move(candidate));
      }
    }
  }

  // A folder word of cd, pushd or popd moves the working folder; one the reader cannot know
  // makes every later folder unknown.
  void follow_folder_word(const std::string& word, bool unknown, Walk& w) {
    if (unknown) {
      reading_.unknown_folder = true;
    } else if (word == "-") {
      w.move_to(w.previous);
    } else {
      if (w.cd_kind == "pushd") w.pushed.push_back(w.folder);
      w.move_to((word.starts_with('/') ? fs::path(word) : w.folder / word).lexically_normal());
    }
    w.cd_kind.clear();
  }

  // What a word at the command's position starts: a folder change, a link, an evaluated
  // script, a declaration; a shell's -c flag makes the next word a script.
  void note_command_word(const std::string& word, Walk& w) {
    const std::string name = command_name_lower(word);
    if (w.shell_named && word.size() > 1 && word.starts_with('-') && !word.starts_with("--") &&
        word.find('c') != std::string::npos) {
      w.script_next = true;
    }
    if (is_shell(name)) w.shell_named = true;
    if (w.command_position) {
      if (is_reserved(word)) return;
      if (name == "cd" || name == "pushd" || name == "popd") w.cd_kind = name;
      if (name == "ln") w.linking = true;
      if (name == "eval") w.evaluating = true;
      if (name == "env") w.env_assigning = true;
      w.declaring = name == "export" || name == "local" || name == "readonly" ||
                    name == "declare" || name == "typeset";
    }
    w.command_position = false;
  }

  void read_word(const std::vector<ShellToken>& tokens, std::size_t index, Walk& w) {
    const auto& token = tokens[index];
    const std::string op = std::exchange(w.previous_op, std::string());
    if (op == "<<" || op == "<<-" || op == "<<<") return;  // a delimiter or a data string
    if ((op == ">&" || op == "<&") &&
        (token.text == "-" || token.text.find_first_not_of("0123456789") == std::string::npos)) {
      return;  // a descriptor, not a file
    }
    const Expansion expansion = expand_word(token);
    const bool substitution = shell_ && (token.text.find('`') != std::string::npos ||
                                         (token.text.ends_with('$') && index + 1 < tokens.size() &&
                                          tokens[index + 1].op && tokens[index + 1].text == "("));
    const std::string& word = expansion.texts.front();
    const bool glob = token.glob || expansion.glob;

    if (!is_redirection(op) && (w.command_position || w.declaring || w.env_assigning) &&
        is_assignment(word)) {
      read_assignment(expansion, substitution, w);
      return;
    }
    // env passes its assignments to the command it runs, which reads them as its own.
    if (w.env_assigning && !word.starts_with('-')) w.env_assigning = false;
    add_word_candidates(expansion, glob, op, w);
    if (is_redirection(op) || !shell_) {
      if (!is_redirection(op)) w.command_position = false;
      return;
    }

    if (w.script_next) {
      w.script_next = false;
      read_script(token.text, w.folder, w.depth);
    }
    if (w.evaluating) w.evaluated += token.text + " ";
    if (!w.cd_kind.empty() && (word == "-" || !word.starts_with('-'))) {
      follow_folder_word(word, substitution || expansion.glob, w);
    }
    note_command_word(word, w);
  }

  const base::EnvMap::Values& environment_;
  const bool shell_;
  ShellValues locals_;
  PathReading reading_;
  std::unordered_set<std::string> seen_;  // a glob may give thousands of matches
};

std::string deny_pid_guard(const ShellGuardRequest& request, std::string message) {
  ++shell_guard_counters().pid_enforce_denies;
  if (request.audit)
    request.audit->append_audit(request.agent_id, "pid_enforce", message, "denied");
  return message;
}

std::string unverifiable_target(std::string_view target) {
  return "shell_pid_guard: `kill` target " + text::to_valid_utf8(target) +
         " is not a process id; negative, zero and non-numeric targets can reach processes "
         "this agent did not start. Use `process_kill` with the `process_id` from "
         "`process_list`.";
}
constexpr std::string_view kKillNoTarget =
    "shell_pid_guard: `kill` without a process id written in the command cannot be verified. "
    "Use `process_kill` with the `process_id` from `process_list`.";

const Pattern& taskkill_pid_pattern() {
  static const Pattern pattern(R"((?i)/pid\s+(\d+)\b)");
  return pattern;
}

bool owned(const ShellGuardRequest& request, std::uint32_t pid) {
  return request.process_manager->pid_owned_by_agent(*request.agent_id, pid);
}

// Commands that run the command written after them (with options of their own in between),
// and the reserved words after which a command starts.
bool is_wrapper(std::string_view name) {
  static constexpr std::array<std::string_view, 36> kWrappers{
      "env",     "sudo",    "doas",   "nohup",  "timeout", "xargs",    "exec",     "command",
      "builtin", "busybox", "nice",   "ionice", "setsid",  "time",     "then",     "do",
      "else",    "!",       "watch",  "stdbuf", "chrt",    "taskset",  "parallel", "flock",
      "unshare", "nsenter", "chroot", "{",      "-exec",   "-execdir", "-ok",      "eval",
      "if",      "elif",    "while",  "until"};
  return std::ranges::find(kWrappers, name) != kWrappers.end();
}

// What a wrapper reads before the command it runs: its options that take the next word as their
// value, and the operands it takes first (timeout's duration, chroot's new root, ...).
struct WrapperWords {
  std::span<const std::string_view> valued_options;
  std::size_t operands = 0;
};

WrapperWords wrapper_words(std::string_view wrapper) {
  static constexpr std::array<std::string_view, 10> kSudo{"-u", "-g", "-C", "-D", "-h",
                                                          "-p", "-r", "-t", "-U", "-T"};
  static constexpr std::array<std::string_view, 2> kDoas{"-u", "-C"};
  static constexpr std::array<std::string_view, 3> kEnv{"-u", "-C", "--unset"};
  static constexpr std::array<std::string_view, 4> kTimeout{"-s", "-k", "--signal", "--kill-after"};
  static constexpr std::array<std::string_view, 2> kNice{"-n", "--adjustment"};
  static constexpr std::array<std::string_view, 3> kIonice{"-c", "-n", "-p"};
  static constexpr std::array<std::string_view, 3> kFlock{"-w", "-E", "--timeout"};
  static constexpr std::array<std::string_view, 3> kStdbuf{"-i", "-o", "-e"};
  static constexpr std::array<std::string_view, 8> kXargs{"-a", "-d", "-E", "-I",
                                                          "-L", "-n", "-P", "-s"};
  static constexpr std::array<std::string_view, 2> kWatch{"-n", "--interval"};
  static constexpr std::array<std::string_view, 2> kChroot{"--userspec", "--groups"};
  static constexpr std::array<std::string_view, 1> kNsenter{"-t"};
  if (wrapper == "sudo") return {kSudo, 0};
  if (wrapper == "doas") return {kDoas, 0};
  if (wrapper == "env") return {kEnv, 0};
  if (wrapper == "timeout") return {kTimeout, 1};
  if (wrapper == "nice") return {kNice, 0};
  if (wrapper == "ionice") return {kIonice, 0};
  if (wrapper == "flock") return {kFlock, 1};
  if (wrapper == "stdbuf") return {kStdbuf, 0};
  if (wrapper == "xargs") return {kXargs, 0};
  if (wrapper == "watch") return {kWatch, 0};
  if (wrapper == "chroot") return {kChroot, 1};
  if (wrapper == "nsenter") return {kNsenter, 0};
  if (wrapper == "chrt" || wrapper == "taskset") return {{}, 1};
  return {};
}

std::string without_quotes(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c != '\'' && c != '"') out += c;
  }
  return out;
}

// A word of the PID guard's reading of a command line: quotes kept (a word that opens a quote
// starts a script, as in sh -c 'kill ...'), escapes removed.
struct PidWord {
  std::string raw;
  bool substitution = false;  // $( or a backquote: what runs here is computed
};
using PidSegment = std::vector<PidWord>;

// The command line cut into simple commands at ; & | ( ) backquotes and line feeds, quote
// characters ignored so that quoted scripts are read as commands too. Redirections, their
// targets and the descriptor number before them are dropped.
std::vector<PidSegment> pid_segments(std::string_view command) {
  std::vector<PidSegment> segments(1);
  std::string token;
  bool skip_target = false, in_backquote = false;
  auto end_token = [&] {
    if (!token.empty()) {
      if (skip_target) {
        skip_target = false;
      } else {
        segments.back().push_back({.raw = std::move(token)});
      }
    }
    token.clear();
  };
  auto end_segment = [&] {
    if (!segments.back().empty()) segments.emplace_back();
  };
  const std::size_t n = command.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = command[i];
    if (c == '\\') {
      if (i + 1 < n && command[i + 1] != '\n') token += command[i + 1];
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      end_token();
    } else if (c == '<' || c == '>') {
      if (!token.empty() && token.find_first_not_of("0123456789") == std::string::npos) {
        token.clear();  // the descriptor the redirection is for
      }
      end_token();
      while (i + 1 < n && std::string_view("<>&|-").find(command[i + 1]) != std::string::npos) {
        ++i;
      }
      skip_target = true;
    } else if (c == '(' && token.ends_with('$')) {
      segments.back().push_back({.raw = std::move(token), .substitution = true});
      token.clear();
      end_segment();
    } else if (c == '`') {
      end_token();
      if (!in_backquote) segments.back().push_back({.raw = "`", .substitution = true});
      in_backquote = !in_backquote;
      end_segment();
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '\n') {
      end_token();
      skip_target = false;
      end_segment();
    } else {
      token += c;
    }
  }
  end_token();
  return segments;
}

// The values the command gives variables itself (K=kill; $K ...); a name given two different
// values has none that can be relied on.
ShellValues assigned_values(std::string_view command, const std::vector<PidSegment>& segments) {
  std::vector<std::string> words;
  if (auto tokens = split_shell_tokens(command)) {
    for (auto& token : *tokens) {
      if (!token.op) words.push_back(std::move(token.text));  // quoted values whole
    }
  } else {
    for (const auto& segment : segments) {
      for (const auto& word : segment) words.push_back(without_quotes(word.raw));
    }
  }
  ShellValues values;
  for (const auto& word : words) {
    if (!is_assignment(word)) continue;
    auto equals = word.find('=');
    std::string name = word.substr(0, equals), value = word.substr(equals + 1);
    auto [it, fresh] = values.try_emplace(name, value);
    if (!fresh && it->second != value) it->second.reset();
  }
  return values;
}

// A program word with its variables replaced by what the shell will put there; nullopt when
// the value cannot be known beforehand (a variable the command sets in a loop or a read, a
// positional parameter, a pattern operator) or has alternatives. $PWD and $OLDPWD are folders;
// the name after them is what runs.
std::optional<std::string> program_word_value(std::string_view word,
                                              const base::EnvMap::Values& environment,
                                              ShellValues locals) {
  locals.try_emplace("PWD", ".");
  locals.try_emplace("OLDPWD", ".");
  auto expansion = expand_variables(word, environment, locals);
  if (expansion.glob || expansion.texts.size() != 1) return std::nullopt;
  return expansion.texts.front();
}

struct Invocations {
  std::vector<std::vector<std::string>> found;   // each: the name lowered, then its words
  std::optional<std::string> built_at_run_time;  // a program word nobody can know beforehand
};

// Replaces the program words of a segment by their values: the program word of the simple
// command and the first plain word after a wrapper; a word computed at run time is reported.
void expand_program_words(std::vector<PidWord>& segment, const ShellValues& locals,
                          const base::EnvMap::Values& environment, Invocations& result) {
  // Values are split at blanks, as the shell splits them.
  // After a wrapper, the values of its options and its operands are skipped: the command it
  // runs comes after them (sudo -u root $K).
  bool at_program = true, after_wrapper = false, option_value = false;
  WrapperWords wrapper;
  const auto enter_wrapper = [&](std::string_view name) {
    after_wrapper = true;
    option_value = false;
    wrapper = wrapper_words(name);
  };
  for (std::size_t i = 0; i < segment.size(); ++i) {
    std::string bare = without_quotes(segment[i].raw);
    const bool opens_quote =
        (segment[i].raw.front() == '\'' || segment[i].raw.front() == '"') &&
        !(segment[i].raw.size() > 1 && segment[i].raw.back() == segment[i].raw.front());
    if (at_program && is_assignment(bare)) continue;
    if (at_program && is_wrapper(command_name_lower(bare))) {
      at_program = false;
      enter_wrapper(command_name_lower(bare));
      continue;
    }
    if (after_wrapper && !opens_quote) {
      if (std::exchange(option_value, false)) continue;
      if (bare.starts_with('-')) {
        option_value =
            std::ranges::find(wrapper.valued_options, bare) != wrapper.valued_options.end();
        continue;
      }
      if (wrapper.operands > 0 && !is_assignment(bare)) {
        --wrapper.operands;
        continue;
      }
    }
    const bool judged =
        at_program || opens_quote ||
        (after_wrapper && !bare.starts_with('-') &&
         bare.find_first_not_of("0123456789") != std::string::npos && !is_assignment(bare));
    if (!judged) continue;
    at_program = false;
    after_wrapper = false;
    if (segment[i].substitution) {
      if (!result.built_at_run_time) {
        result.built_at_run_time = segment[i].raw == "`" ? "`...`" : "$(...)";
      }
      continue;
    }
    if (bare.find('$') != std::string::npos) {
      auto value = program_word_value(bare, environment, locals);
      if (!value) {
        if (!result.built_at_run_time) result.built_at_run_time = bare;
        continue;
      }
      std::vector<PidWord> pieces;
      for (auto piece : text::split_white_space(*value))
        pieces.push_back({.raw = std::string(piece)});
      segment.erase(segment.begin() + static_cast<std::ptrdiff_t>(i));
      segment.insert(segment.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(),
                     pieces.end());
      if (pieces.empty()) {
        at_program = true;  // an empty value leaves no word: the next one is the program
        --i;
        continue;
      }
      bare = without_quotes(segment[i].raw);
    }
    if (is_wrapper(command_name_lower(bare))) enter_wrapper(command_name_lower(bare));
  }
}

// The wanted commands of a segment, each as its words: a name at the start (after
// assignments), after a wrapper, or opening a quoted script.
void collect_wanted(const std::vector<PidWord>& segment,
                    std::initializer_list<std::string_view> wanted, Invocations& result) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const std::string& raw = segment[i].raw;
    std::string name = command_name_lower(without_quotes(raw));
    if (std::ranges::find(wanted, name) == wanted.end()) continue;
    const bool opens_quote = (raw.front() == '\'' || raw.front() == '"') &&
                             !(raw.size() > 1 && raw.back() == raw.front());
    bool at_command = opens_quote;
    for (std::size_t before = 0; before < i && !at_command; ++before) {
      at_command = is_wrapper(command_name_lower(without_quotes(segment[before].raw)));
    }
    bool only_prefix = true;
    for (std::size_t before = 0; before < i && only_prefix; ++before) {
      only_prefix = is_assignment(without_quotes(segment[before].raw));
    }
    if (!at_command && !only_prefix) continue;
    std::vector<std::string> words{std::move(name)};
    for (std::size_t after = i + 1; after < segment.size(); ++after) {
      if (segment[after].raw == "`") continue;  // the opening of a substitution
      words.push_back(without_quotes(segment[after].raw));
    }
    result.found.push_back(std::move(words));
  }
}

// Every command the shell could run from this text, each as its words (the name first, as
// `command_name_lower` gives it). A word is a command at the start of a simple command (after
// assignments, redirections and reserved words), after a command that runs the next one
// (env, xargs, timeout and the like), or when it opens a quoted script (sh -c 'kill ...').
// Quotes are dropped from the words, so a quoted target is read as written. A program word
// held in a variable takes the variable's value; one computed at run time is reported.
Invocations command_invocations(std::string_view command,
                                std::initializer_list<std::string_view> wanted,
                                const base::EnvMap::Values& environment) {
  Invocations result;
  auto segments = pid_segments(command);
  const ShellValues locals = assigned_values(command, segments);
  for (auto& segment : segments) {
    expand_program_words(segment, locals, environment, result);
    collect_wanted(segment, wanted, result);
  }
  return result;
}

std::string built_at_run_time(std::string_view word) {
  return "shell_pid_guard: the program of a command is built at run time (" +
         text::to_valid_utf8(word) +
         ") and cannot be verified. Write the program's name in the command.";
}

// pkill and killall never run; each kill may only signal live children this agent started;
// a program whose name is computed at run time could be either.
std::optional<std::string> kill_stage(const ShellGuardRequest& request,
                                      std::string_view pkill_refusal) {
  const base::EnvMap& environment =
      request.environment ? *request.environment : base::process_env();
  const auto child_environment = subprocess_base_env(environment, request.extra_env_names);
  auto stopping =
      command_invocations(request.command, {"pkill", "killall", "killall5"}, child_environment);
  if (!stopping.found.empty()) return deny_pid_guard(request, std::string(pkill_refusal));
  auto kills = command_invocations(request.command, {"kill"}, child_environment);
  if (kills.built_at_run_time)
    return deny_pid_guard(request, built_at_run_time(*kills.built_at_run_time));
  for (const auto& words : kills.found) {
    KillTargets targets = kill_argv_pids(words);
    if (targets.listing) continue;
    if (targets.refused) return deny_pid_guard(request, unverifiable_target(*targets.refused));
    if (targets.pids.empty()) return deny_pid_guard(request, std::string(kKillNoTarget));
    if (!request.agent_id) return deny_pid_guard(request, std::string(kKillNoAgent));
    if (!request.process_manager) return deny_pid_guard(request, std::string(kKillNoManager));
    for (auto pid : targets.pids) {
      if (!owned(request, pid)) return deny_pid_guard(request, not_owned(pid));
    }
  }
  return std::nullopt;
}

std::optional<std::string> pid_stage_direct(const ShellGuardRequest& request,
                                            const std::vector<std::string>& words) {
  std::string name = command_name_lower(words.front());
  if (name == "taskkill") {
    std::string joined;
    for (const auto& word : words) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    for (const auto& match : taskkill_pid_pattern().find_all(joined)) {
      auto pid = parse_pid(match.group.value_or(""));
      if (!pid) continue;
      if (!request.agent_id) return deny_pid_guard(request, std::string(kTaskkillNoAgent));
      if (!request.process_manager) return deny_pid_guard(request, std::string(kTaskkillNoManager));
      if (!owned(request, *pid)) return deny_pid_guard(request, not_owned(*pid));
    }
  }
  // A shell or wrapper given as the program can still run kill (sh -c 'kill -9 -1').
  return kill_stage(request, kPkillDirect);
}

std::optional<std::string> pid_stage_shell(const ShellGuardRequest& request) {
  static const Pattern kPkill(R"((?i)(?:^|[\s;&|()`'"/])pkill(?:[\s;&|)`'"]|$))");
  static const Pattern kKillall(R"((?i)(?:^|[\s;&|()`'"/])killall5?(?:[\s;&|)`'"]|$))");
  static const Pattern kTaskkill(R"((?i)\btaskkill\b)");
  const auto command = request.command;
  if (kPkill.search(command) || kKillall.search(command)) {
    return deny_pid_guard(request, std::string(kPkillShell));
  }
  if (kTaskkill.search(command)) {
    if (!request.agent_id) return deny_pid_guard(request, std::string(kTaskkillShellNoAgent));
    if (!request.process_manager)
      return deny_pid_guard(request, std::string(kTaskkillShellNoManager));
    for (const auto& match : taskkill_pid_pattern().find_all(command)) {
      auto pid = parse_pid(match.group.value_or(""));
      if (pid && !owned(request, *pid))
        return deny_pid_guard(request, not_owned_taskkill_shell(*pid));
    }
  }
  return kill_stage(request, kPkillShell);
}

// The home root: VELMIROS_HOME, then MARLQUIN_HOME (each when valid text), then .velmiros in
// the user's home folder.
std::optional<std::string> resolve_guard_home(const base::EnvMap& environment) {
  if (auto v = environment.get("VELMIROS_HOME"); v && text::is_valid_utf8(*v)) return *v;
  if (auto m = environment.get("MARLQUIN_HOME"); m && text::is_valid_utf8(*m)) return *m;
  if (auto h = environment.get("HOME"); h && !h->empty()) {
    return (fs::path(*h) / ".velmiros").string();
  }
  return std::nullopt;
}

}  // namespace

ShellGuardCounters& shell_guard_counters() {
  static ShellGuardCounters counters;
  return counters;
}

std::optional<fs::path> canonicalize_cached(std::string_view path) {
  std::string key = text::to_valid_utf8(path);
  std::ranges::replace(key, '\\', '/');
  if (auto hit = canonical_cache().get(key)) return *hit;
  std::error_code error;
  auto canonical = fs::canonical(fs::path(std::string(path)), error);
  std::optional<fs::path> value;
  if (!error) value = canonical;
  canonical_cache().put(key, value);
  return value;
}

PathGuardRoots build_path_guard_roots(const std::optional<fs::path>& workspace,
                                      const std::optional<fs::path>& library,
                                      const std::vector<std::string>& extra_prefixes,
                                      const base::EnvMap& environment) {
  PathGuardRoots roots;
  if (workspace) {
    roots.raw_workspace = workspace->string();
    roots.canonical_workspace = canonicalize_cached(workspace->string());
  }
  if (library) {
    roots.raw_library = library->string();
    roots.canonical_library = canonicalize_cached(library->string());
  }
  const std::optional<std::string> home = resolve_guard_home(environment);
  if (home) roots.canonical_home = canonicalize_cached(*home);
  for (const auto& entry : extra_prefixes) {
    std::string trimmed(text::trim_white_space(entry));
    if (trimmed.empty()) continue;
    roots.raw_extra_prefixes.push_back(trimmed);
    if (auto canonical = canonicalize_cached(trimmed)) {
      roots.canonical_extra_prefixes.push_back(*canonical);
    }
  }
  return roots;
}

bool is_path_allowed(std::string_view path, const PathGuardRoots& roots) {
  if (auto canonical = canonicalize_cached(path)) {
    for (const auto* root :
         {&roots.canonical_workspace, &roots.canonical_library, &roots.canonical_home}) {
      if (*root && starts_with_components(*canonical, **root)) return true;
    }
    for (const auto& prefix : roots.canonical_extra_prefixes) {
      if (starts_with_components(*canonical, prefix)) return true;
    }
    return is_windows_system_path(canonical->string());
  }
  // A path that does not exist yet is judged on its existing ancestor with links resolved, so
  // a link inside a root cannot lead a new file out of it.
  std::error_code error;
  auto weak = fs::weakly_canonical(fs::path(std::string(path)), error);
  if (!error && weak.is_absolute()) {
    for (const auto* root :
         {&roots.canonical_workspace, &roots.canonical_library, &roots.canonical_home}) {
      if (*root && starts_with_components(weak, **root)) return true;
    }
    for (const auto& prefix : roots.canonical_extra_prefixes) {
      if (starts_with_components(weak, prefix)) return true;
    }
    if (weak != fs::path(std::string(path)).lexically_normal()) {
      return is_windows_system_path(path);
    }
  }
  if (roots.raw_workspace && textually_under(path, *roots.raw_workspace)) return true;
  if (roots.raw_library && textually_under(path, *roots.raw_library)) return true;
  for (const auto& prefix : roots.raw_extra_prefixes) {
    if (textually_under(path, prefix)) return true;
  }
  if (roots.canonical_home && textually_under(path, roots.canonical_home->string())) return true;
  return is_windows_system_path(path);
}

std::vector<std::string> path_candidates_from_words(const std::vector<std::string>& words) {
  static const Pattern kLongUnix(R"(--[\w.-]+=(/[^\s";|,)]+))");
  static const Pattern kLongWin(R"(--[\w.-]+=([A-Za-z]:[/\\][^\s";|,)]+))");
  static const Pattern kShortI(R"(^-I(/.*)$)");
  std::vector<std::string> candidates;
  for (const auto& word : words) {
    std::string token = strip_quotes(word);
    if (token.starts_with('/')) {
      bool pattern_like = false;
      if (token.find("\\.") != std::string::npos || token.find(".*") != std::string::npos) {
        pattern_like = true;
      } else if (token == "/") {
        push_unique(candidates, token);
        continue;
      } else if (token.find_first_of("[(") != std::string::npos) {
        pattern_like = true;
      } else if (token.size() >= 3 && token.ends_with('/') &&
                 token.substr(1, token.size() - 2).find_first_of("\\.^$[(*+?|") !=
                     std::string::npos) {
        pattern_like = true;
      }
      if (pattern_like) continue;
      push_unique(candidates, token);
    } else {
      std::string_view bare = token;
      while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
      while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
      if (bare.size() >= 3 && is_ascii_letter(bare[0]) && bare[1] == ':' &&
          (bare[2] == '\\' || bare[2] == '/')) {
        push_unique(candidates, std::string(bare));
      }
    }
    for (const auto& m : kLongUnix.find_all(token)) push_unique(candidates, *m.group);
    for (const auto& m : kLongWin.find_all(token)) push_unique(candidates, *m.group);
    for (const auto& m : kShortI.find_all(token)) {
      if (m.group) push_unique(candidates, *m.group);
    }
  }
  return candidates;
}

std::vector<std::string> path_candidates_from_raw(std::string_view command) {
  static const Pattern kRawLongUnix(R"(--[\w.-]+=(/[^\s";|,)]+))");
  static const Pattern kRawLongWin(R"(--[\w.-]+=([A-Za-z]:[/\\][^\s";|,)]+))");
  static const Pattern kRawI(R"((?:^|\s)-I(/[^\s";|,)]+))");
  std::vector<std::string> candidates;
  for (const Pattern* pattern : {&kRawLongUnix, &kRawLongWin, &kRawI}) {
    for (const auto& m : pattern->find_all(command)) {
      if (m.group) push_unique(candidates, *m.group);
    }
  }
  return candidates;
}

ShellGuardRequest shell_guard_request(const ToolContext& context, std::string command,
                                      bool direct_form) {
  ShellGuardRequest guard;
  guard.command = std::move(command);
  guard.direct_form = direct_form;
  guard.workspace_root = context.workspace_root;
  guard.library_dir = context.library_dir;
  if (const auto& policy = context.exec_policy) {
    guard.extra_prefixes = policy->extra_allowed_path_prefixes;
    guard.path_mode = policy->shell_path_guard;
    guard.pid_mode = policy->shell_pid_guard;
  }
  guard.agent_id = context.agent_id;
  guard.process_manager = context.process_manager.get();
  guard.audit = context.audit.get();
  guard.environment = &context.env();
  guard.home_dir = context.home_dir;
  guard.extra_env_names = context.extra_env_names;
  return guard;
}

std::string quote_shell_words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += '\'';
    for (char c : word) {
      if (c == '\'') {
        text += "'\\''";
      } else {
        text += c;
      }
    }
    text += '\'';
  }
  return text;
}

std::optional<std::string> apply_shell_guards(const ShellGuardRequest& request) {
  const base::EnvMap& environment =
      request.environment ? *request.environment : base::process_env();
  auto roots = build_path_guard_roots(request.workspace_root, request.library_dir,
                                      request.extra_prefixes, environment);
  if (request.path_mode != types::ShellPathGuardMode::Off) {
    // Relative words are met in the folder the child starts in; variables and ~ take the
    // child's values, never the daemon's (a refusal names the path it read).
    std::error_code error;
    fs::path folder = request.working_folder   ? *request.working_folder
                      : request.workspace_root ? *request.workspace_root
                                               : fs::current_path(error);
    if (folder.is_relative()) folder = fs::absolute(folder, error);
    const auto child_environment = subprocess_base_env(environment, request.extra_env_names);
    if (request.direct_form) {
      auto words = split_shell_words(request.command);
      if (!words) return std::string(kUnmatchedQuotesMessage);
      if (words->empty()) return std::string(kEmptyCommandMessage);
      std::vector<ShellToken> tokens;
      for (auto& word : *words) tokens.push_back({.text = std::move(word)});
      auto reading = PathReader(child_environment, false).read(tokens, folder);
      if (auto refusal = judge_paths(reading, roots, false, request)) return refusal;
    } else if (auto tokens = split_shell_tokens(request.command)) {
      auto reading = PathReader(child_environment, true).read(*tokens, folder);
      if (auto refusal = judge_paths(reading, roots, false, request)) return refusal;
    } else if (request.path_mode == types::ShellPathGuardMode::Enforce) {
      // What the guard cannot split it cannot judge: the shell would still run it.
      return std::string(kUnmatchedQuotesMessage);
    } else if (auto refusal = raw_shell_path_guard(request.command, roots, request)) {
      return refusal;
    }
  }
  if (request.direct_form) {
    auto words = split_shell_words(request.command);
    if (!words) return std::string(kUnmatchedQuotesMessage);
    if (words->empty()) return std::string(kEmptyCommandMessage);
    if (request.pid_mode == types::ShellPidGuardMode::Off) return std::nullopt;
    return pid_stage_direct(request, *words);
  }
  if (request.pid_mode == types::ShellPidGuardMode::Off) return std::nullopt;
  return pid_stage_shell(request);
}

}  // namespace velmiros::runtime::tools
