// The path guard, the PID guard and the pipeline that runs them for shell_exec.
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

#include <glob.h>

#include <algorithm>
#include <array>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "pattern.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/runtime/tools/process/shell_words.hpp"
#include "velmiros/runtime/tools/process/subprocess_env.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
const base::Logger kGuardLog("velmiros_runtime::shell_argv_guard");

// The two pkill texts belong to the two command forms. Each PID stage hands its own text to
// kill_stage, which does the final check for both.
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
// Used in shell form as soon as the text mentions taskkill, before a PID has been looked for;
// hence no mention of targets.
constexpr std::string_view kTaskkillShellNoAgent =
    "shell_pid_guard: cannot verify `taskkill` without an agent context.";
constexpr std::string_view kTaskkillShellNoManager =
    "shell_pid_guard: process manager unavailable; cannot verify `taskkill`.";

// Used for kill in both forms and for taskkill in direct form.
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
  // The two optionals mean different things: an outer nullopt says the key is not cached, an inner
  // one says it is cached and the path could not be resolved.
  std::optional<std::optional<fs::path>> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice moves the node to the front without copying it and without invalidating iterators, so
    // the one stored in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, std::optional<fs::path> value) {
    std::lock_guard lock(mutex_);
    // Two threads can miss the same key and both store it. The second updates the entry in place,
    // as another list node for the key would break the one-to-one match with index_.
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > 512) {
      // The index entry goes first because its key is read from the list node that pop_back
      // destroys. One insertion adds one entry, so removing one is enough.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  // Guards order_ and index_ together. get takes it too, since a hit reorders the list.
  std::mutex mutex_;
  // Most recently used entry at the front; the back is the next to be evicted.
  std::list<std::pair<std::string, std::optional<fs::path>>> order_;
  // Holds iterators into order_. They survive insertions and reordering because list nodes do not
  // move.
  std::unordered_map<std::string, decltype(order_)::iterator> index_;
};

CanonicalCache& canonical_cache() {
  static CanonicalCache cache;
  return cache;
}

// Compares whole components, so "/data/app2" is not under "/data/app". Nothing is normalised here;
// callers pass paths already resolved, since a ".." would be compared as a plain name.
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
  // Works on text alone and does not touch the file system: "/a/./b/..\c" becomes "/a/b/../c" in
  // slashes and ends as "/a/c".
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
      // In an absolute path a ".." with nothing before it is dropped, since the parent of the root
      // is the root: "/../etc" gives "/etc".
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

// Both sides are normalised before the comparison, and the character after the root must be a
// slash: with root "/work", "/work/a" is inside and "/workshop" is not.
bool textually_under(std::string_view path, std::string_view root) {
  std::string p = normalise_lexically(path);
  std::string r = normalise_lexically(root);
  while (r.size() > 1 && r.ends_with('/')) r.pop_back();
  // A root such as "." normalises to nothing. Without this test the empty prefix would match every
  // absolute path.
  if (r.empty()) return false;
  if (p == r) return true;
  // The root folder needs its own case: the general test below would look for a second slash, and
  // in "/etc" the character at index 1 is "e".
  if (r == "/") return p.starts_with('/');
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

// The backslash that ends each prefix keeps sibling folders out: "C:\Windows\System32" matches and
// "C:\Windows2\x" does not. The callers take true as allowed.
bool is_windows_system_path(std::string_view text) {
  std::string lowered = text::to_ascii_lower(text);
  for (std::string_view prefix :
       {"c:\\windows\\", "c:\\program files\\", "c:\\program files (x86)\\", "c:\\programdata\\"}) {
    if (lowered.starts_with(prefix)) return true;
  }
  return false;
}

// Double quotes are taken off before single ones, so "'/a'" inside double quotes gives /a. The
// quotes need not be balanced.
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

// Keeps the order of first appearance, which matters because judge_paths refuses on the first
// outside path it meets.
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
  // The match is on the exact text. Another spelling of the same device, such as
  // "/dev/../dev/null", is judged like an ordinary path.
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
  // When even the existing part cannot be resolved, the textual normal form is returned, so the
  // protected-path test still has something to compare.
  return error ? fs::path(std::string(candidate)).lexically_normal() : weak;
}

// Judges the candidates; the first outside path in enforce mode is the refusal. A protected
// file of the home (its secrets, configuration, databases, other agents' folders) is refused
// in warn mode too: warn mode reports paths outside the roots, it does not open the secrets.
std::optional<std::string> judge_paths(const std::vector<std::string>& candidates,
                                       const PathGuardRoots& roots, bool raw_form,
                                       const ShellGuardRequest& request) {
  // The home given in the request takes precedence over the one derived from environment
  // variables.
  std::optional<fs::path> home = request.home_dir ? request.home_dir : roots.canonical_home;
  for (const auto& candidate : candidates) {
    // This test comes before the allowlist because the home is itself an allowed root. Tested
    // afterwards, a secret inside the home would already have passed.
    if (is_protected_home_path(resolved_candidate(candidate), home, request.workspace_root)) {
      std::string message = protected_message(candidate);
      ++shell_guard_counters().path_enforce_denies;
      if (request.audit)
        request.audit->append_audit(request.agent_id, "path_enforce", message, "denied");
      return message;
    }
    if (is_stream_device(candidate) || is_path_allowed(candidate, roots)) continue;
    std::string message = path_message(candidate, raw_form ? "raw_shell" : "argv_token",
                                       roots.raw_extra_prefixes.size());
    // The detail goes to the log and the audit, and its suffix tells whether the path came from
    // split words or from a search of the raw text. The refusal itself carries only the message.
    std::string detail = message + (raw_form ? " raw_shell_fallback" : " argv_token_context");
    // Enforce mode stops at the first outside path. Warn mode counts, logs and audits it, then
    // goes on to the next candidate.
    if (request.path_mode == types::ShellPathGuardMode::Enforce) {
      ++shell_guard_counters().path_enforce_denies;
      if (request.audit)
        request.audit->append_audit(request.agent_id, "path_enforce", detail, "denied");
      return message;
    }
    ++shell_guard_counters().path_warn_events;
    kGuardLog.warn("shell_path_guard warn mode", {{"message", detail}});
    if (request.audit)
      request.audit->append_audit(request.agent_id, "path_warn", detail, "warn_only");
  }
  return std::nullopt;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // existing. A lookup that fails counts as not existing.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// $NAME and ${NAME} replaced by the child's values (an unset name by nothing, as the shell
// does); command substitutions stay as written.
std::string expand_variables(std::string_view text, const base::EnvMap::Values& environment) {
  // A name cannot begin with a digit, so "$1" yields an empty name and is kept as written, as is
  // the dollar sign of "$(".
  auto name_char = [](char c, bool first) {
    return c == '_' || is_ascii_letter(c) || (!first && c >= '0' && c <= '9');
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    std::string name;
    std::size_t end = i + 1;
    if (text[end] == '{') {
      // Without a closing brace there is no name to read; the dollar sign is copied and the rest
      // follows as ordinary text.
      auto close = text.find('}', end);
      if (close == std::string_view::npos) {
        out += text[i];
        continue;
      }
      name = std::string(text.substr(end + 1, close - end - 1));
      end = close + 1;
    } else {
      while (end < text.size() && name_char(text[end], end == i + 1)) name += text[end++];
    }
    if (name.empty()) {
      out += text[i];
      continue;
    }
    if (auto value = environment.find(name); value != environment.end()) out += value->second;
    // end is one past the name and the loop adds one to i. With HOME=/h/a, "$HOME/x" has end 5, so
    // i becomes 4, the slash at 5 is read next, and the result is "/h/a/x".
    i = end - 1;
  }
  return out;
}

// The files a glob names, relative ones under `folder`.
std::vector<std::string> glob_matches(std::string_view pattern, const fs::path& folder) {
  std::string full;
  if (!pattern.starts_with('/')) {
    for (char c : folder.string()) {
      // The folder is literal text, so its special characters are escaped: a folder "/w/[a]"
      // becomes "/w/\[a]" and its brackets are not read as a character set.
      if (c == '*' || c == '?' || c == '[' || c == '\\') full += '\\';
      full += c;
    }
    full += '/';
  }
  full += pattern;
  glob_t found{};
  std::vector<std::string> matches;
  // Sorting is skipped because the order of the matches does not affect which files are checked.
  // GLOB_BRACE adds the {a,b} form. A failed call, including no match, gives an empty list.
  if (::glob(full.c_str(), GLOB_NOSORT | GLOB_BRACE, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) matches.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return matches;
}

bool is_redirection(std::string_view op) {
  return op.find_first_of("<>") != std::string_view::npos;
}

// Accepts what a shell takes as a variable name before the first equals sign: "A1=/x" passes,
// while "1A=/x", "=x" and "--out=/x" do not.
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
// shell form, redirection targets, ~, $NAME, glob matches and the folders cd moves to.
std::vector<std::string> path_candidates_from_tokens(const std::vector<ShellToken>& tokens,
                                                     fs::path folder,
                                                     const base::EnvMap::Values& environment,
                                                     bool shell) {
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;  // a glob may give thousands of matches
  auto add = [&](std::string candidate) {
    // The set answers whether a candidate is new, while the vector keeps the order in which the
    // command names them.
    if (seen.insert(candidate).second) candidates.push_back(std::move(candidate));
  };
  auto home = environment.find("HOME");
  // Turns one word into candidates: glob matches if there are any, otherwise the absolute paths it
  // holds, otherwise the word joined to the current value of folder.
  auto judge = [&](const std::string& word, bool glob) {
    if (word.empty()) return;
    if (shell && glob) {
      auto matches = glob_matches(word, folder);
      for (auto& match : matches) add(std::move(match));
      // When nothing matches, a shell by default passes the pattern on as written, so the word is
      // then judged like a plain one.
      if (!matches.empty()) return;
    }
    // Besides a word that is itself a path, this finds paths inside options, such as "/x" in
    // "-I/x".
    auto absolute = path_candidates_from_words({word});
    for (auto& candidate : absolute) add(std::move(candidate));
    if (word.starts_with('/')) {
      // A pattern-like word that names an existing file is read as that file.
      if (absolute.empty() && exists_no_follow(fs::path(word))) add(word);
      return;
    }
    if (word.size() >= 2 && word[1] == ':') return;  // a drive letter, judged above
    fs::path relative = folder / word;
    // Ordinary arguments are mostly not paths, so a relative word counts only if it climbs or
    // names something present: `git status` adds nothing unless the folder holds an entry called
    // "git" or "status".
    if (has_parent_component(word) || exists_no_follow(relative)) {
      add(relative.string());
    }
  };

  // command_position says the next word may be an assignment or a command name. cd_next says a cd
  // was read and its folder has not come yet.
  bool command_position = true, cd_next = false;
  std::string previous_op;
  for (const auto& token : tokens) {
    if (token.op) {
      if (cd_next && !is_redirection(token.text) && home != environment.end()) {
        folder = home->second;  // cd without a folder goes home
      }
      // A redirection does not end the command, so in `cd >log sub` the folder is still awaited
      // after ">log". Other operators end it, and a new command begins.
      if (!is_redirection(token.text)) cd_next = false;
      previous_op = token.text;
      if (!is_redirection(token.text)) command_position = true;
      continue;
    }
    // An operator governs only the word right after it, so it is taken and cleared in one step.
    const std::string op = std::exchange(previous_op, std::string());
    if (op == "<<" || op == "<<-" || op == "<<<") continue;  // a delimiter or a data string
    // In "2>&1" the target is a descriptor number and "-" closes one; in ">& out.txt" the target
    // is a file and goes on to be judged.
    if ((op == ">&" || op == "<&") &&
        (token.text == "-" || token.text.find_first_not_of("0123456789") == std::string::npos)) {
      continue;  // a descriptor, not a file
    }
    std::string word = token.text;
    // Only shell form expands variables and the tilde, and it must happen before judging: with
    // HOME=/h/a, "$HOME/x" is judged as "/h/a/x".
    if (shell && token.expands) word = expand_variables(word, environment);
    if (shell && token.tilde && (word == "~" || word.starts_with("~/")) &&
        home != environment.end()) {
      // Dropping the tilde keeps the slash: with HOME=/h/a, "~/x" gives "/h/a" plus "/x".
      word = home->second + word.substr(1);
    }
    // The value is judged but command_position stays true, because the command name is still to
    // come: in `A=/x cd sub` the cd must be recognised.
    if (!is_redirection(op) && command_position && is_assignment(word)) {
      judge(word.substr(word.find('=') + 1), false);
      continue;
    }
    // The value is judged on its own, since the whole word starts with dashes and would be joined
    // to the folder as "--out=../x". An option may also carry a plain relative file name this way.
    if (auto equals = word.find('='); word.starts_with("--") && equals != std::string::npos) {
      judge(word.substr(equals + 1), false);
    }
    judge(word, token.glob);
    // A redirection target is neither a command name nor a folder for cd, so it leaves both flags
    // alone.
    if (is_redirection(op)) continue;
    // Words starting with a dash are options of cd: `cd -P sub` goes on waiting and takes "sub".
    if (shell && cd_next && !word.starts_with('-')) {
      // Later relative words are resolved from here. Starting in "/w/a", `cd ../b && cat x` moves
      // folder to "/w/b", and "x" is looked up as "/w/b/x". The target of cd was itself judged
      // just above.
      folder = (word.starts_with('/') ? fs::path(word) : folder / word).lexically_normal();
      cd_next = false;
    }
    if (shell && command_position && (word == "cd" || word == "pushd")) cd_next = true;
    command_position = false;
  }
  return candidates;
}

// Single exit for PID refusals: it counts, audits when an audit sink is set, and hands the message
// back so callers can return it directly.
std::string deny_pid(const ShellGuardRequest& request, std::string message) {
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
// Covers a kill whose process ids would arrive only at run time, for example from the input of
// xargs.
constexpr std::string_view kKillNoTarget =
    "shell_pid_guard: `kill` without a process id written in the command cannot be verified. "
    "Use `process_kill` with the `process_id` from `process_list`.";

// Finds a /pid option in either case and captures its digits: "taskkill /F /PID 4321" gives
// "4321". Both the direct and the shell stage use it.
const Pattern& taskkill_pid_pattern() {
  static const Pattern pattern(R"((?i)/pid\s+(\d+)\b)");
  return pattern;
}

// Requires agent_id and process_manager to be set, as both are dereferenced here; callers test
// them first and refuse when one is absent.
bool owned(const ShellGuardRequest& request, std::uint32_t pid) {
  return request.process_manager->pid_owned_by_agent(*request.agent_id, pid);
}

// Commands that run the command written after them (with options of their own in between).
bool is_wrapper(std::string_view name) {
  // Shell keywords and find's -exec family are listed because a command follows them too: `if x;
  // then kill 5` leaves the segment `then kill 5`, where kill is not the first word.
  static constexpr std::array<std::string_view, 32> kWrappers{
      "env",     "sudo",    "doas",   "nohup",  "timeout", "xargs",    "exec",     "command",
      "builtin", "busybox", "nice",   "ionice", "setsid",  "time",     "then",     "do",
      "else",    "!",       "watch",  "stdbuf", "chrt",    "taskset",  "parallel", "flock",
      "unshare", "nsenter", "chroot", "{",      "-exec",   "-execdir", "-ok",      "eval"};
  return std::ranges::find(kWrappers, name) != kWrappers.end();
}

// Quotes are dropped wherever they stand, because a shell joins the quoted pieces: ki'l'l is read
// as kill.
std::string without_quotes(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c != '\'' && c != '"') out += c;
  }
  return out;
}

// Every command the shell could run from this text, each as its words (the name first, as
// `command_name_lower` gives it). The text is cut into segments at the shell's separators and
// into tokens at blanks; a token is a command at the start of a segment, after a command that
// runs the next one (env, xargs, timeout and the like), or when it opens a quoted script
// (sh -c 'kill ...'). Quotes are dropped from the tokens, so a quoted target is read as written.
// Only names in `wanted` are returned.
std::vector<std::vector<std::string>> command_invocations(
    std::string_view command, std::initializer_list<std::string_view> wanted) {
  // Starts with one empty segment so that segments.back() is valid from the first character on.
  std::vector<std::vector<std::string>> segments(1);
  std::string token;
  auto end_token = [&] {
    if (!token.empty()) segments.back().push_back(std::move(token));
    // A moved-from string has an unspecified value, so it is cleared before the next token is
    // collected.
    token.clear();
  };
  for (char c : command) {
    // Blanks cut even inside quotes. So `sh -c 'kill 5'` gives the tokens sh, -c, 'kill and 5',
    // with each quote still attached for the test further down.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      end_token();
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`' || c == '\n') {
      end_token();
      // An empty segment is reused, so the two characters of "&&" make one cut, and a word at
      // index 0 really begins a command.
      if (!segments.back().empty()) segments.emplace_back();
    } else {
      token += c;
    }
  }
  end_token();

  std::vector<std::vector<std::string>> found;
  for (const auto& segment : segments) {
    for (std::size_t i = 0; i < segment.size(); ++i) {
      const std::string& raw = segment[i];
      std::string name = command_name_lower(without_quotes(raw));
      if (std::ranges::find(wanted, name) == wanted.end()) continue;
      // A quote that opens but does not close in the same token starts a longer script, as in
      // 'kill -9 5'. A word quoted by itself, as in `grep 'kill' notes`, does not count. raw is
      // not empty, since end_token stores no empty token.
      const bool opens_quote = (raw.front() == '\'' || raw.front() == '"') &&
                               !(raw.size() > 1 && raw.back() == raw.front());
      bool at_command = i == 0 || opens_quote;
      // A wrapper anywhere earlier in the segment is enough, which steps over its options: in
      // `timeout -s INT 5 kill 12` the word at index 4 counts because index 0 is timeout.
      for (std::size_t before = 0; before < i && !at_command; ++before) {
        at_command = is_wrapper(command_name_lower(without_quotes(segment[before])));
      }
      if (!at_command) continue;
      // The result has the name first and then the rest of the segment without quotes: `sh -c
      // 'kill -9 12'` gives kill, -9, 12.
      std::vector<std::string> words{std::move(name)};
      for (std::size_t after = i + 1; after < segment.size(); ++after) {
        words.push_back(without_quotes(segment[after]));
      }
      found.push_back(std::move(words));
    }
  }
  return found;
}

// pkill and killall never run; each kill may only signal live children this agent started.
std::optional<std::string> kill_stage(const ShellGuardRequest& request,
                                      std::string_view pkill_refusal) {
  if (!command_invocations(request.command, {"pkill", "killall", "killall5"}).empty()) {
    return deny_pid(request, std::string(pkill_refusal));
  }
  for (const auto& words : command_invocations(request.command, {"kill"})) {
    KillTargets targets = read_kill_targets(words);
    // A listing request such as `kill -l` names no process to signal, so the loop moves on to the
    // next kill in the command.
    if (targets.listing) continue;
    if (targets.refused) return deny_pid(request, unverifiable_target(*targets.refused));
    if (targets.pids.empty()) return deny_pid(request, std::string(kKillNoTarget));
    // Ownership can be checked only with both an agent and a process manager. If either is absent
    // the kill is refused, as it cannot be verified.
    if (!request.agent_id) return deny_pid(request, std::string(kKillNoAgent));
    if (!request.process_manager) return deny_pid(request, std::string(kKillNoManager));
    // A single PID that is not owned refuses the whole command, even when the others are owned.
    for (auto pid : targets.pids) {
      if (!owned(request, pid)) return deny_pid(request, not_owned(pid));
    }
  }
  return std::nullopt;
}

// words must not be empty, as its front is read at once; apply_shell_guards refuses an empty
// command before calling.
std::optional<std::string> pid_stage_direct(const ShellGuardRequest& request,
                                            const std::vector<std::string>& words) {
  std::string name = command_name_lower(words.front());
  if (name == "taskkill") {
    // The option and its number are separate words, but the pattern spans both, so {"taskkill",
    // "/PID", "42"} is joined to "taskkill /PID 42" first.
    std::string joined;
    for (const auto& word : words) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    for (const auto& match : taskkill_pid_pattern().find_all(joined)) {
      auto pid = parse_pid(match.group.value_or(""));
      if (!pid) continue;
      if (!request.agent_id) return deny_pid(request, std::string(kTaskkillNoAgent));
      if (!request.process_manager) return deny_pid(request, std::string(kTaskkillNoManager));
      if (!owned(request, *pid)) return deny_pid(request, not_owned(*pid));
    }
  }
  // A shell or wrapper given as the program can still run kill (sh -c 'kill -9 -1').
  return kill_stage(request, kPkillDirect);
}

std::optional<std::string> pid_stage_shell(const ShellGuardRequest& request) {
  // The name needs a separator, quote, slash or text edge before it and a similar end after it:
  // "/usr/bin/pkill -f x" matches, while "pkill-notes.txt" does not.
  static const Pattern kPkill(R"((?i)(?:^|[\s;&|()`'"/])pkill(?:[\s;&|)`'"]|$))");
  static const Pattern kKillall(R"((?i)(?:^|[\s;&|()`'"/])killall5?(?:[\s;&|)`'"]|$))");
  static const Pattern kTaskkill(R"((?i)\btaskkill\b)");
  const auto command = request.command;
  // This searches the raw text wherever the name stands, so `echo pkill` is refused as well. The
  // finer reading by command position follows in kill_stage.
  if (kPkill.search(command) || kKillall.search(command)) {
    return deny_pid(request, std::string(kPkillShell));
  }
  // In shell form a mention of taskkill without an agent or a process manager is refused even if
  // no PID is written; the direct form asks for them only once a PID has been found.
  if (kTaskkill.search(command)) {
    if (!request.agent_id) return deny_pid(request, std::string(kTaskkillShellNoAgent));
    if (!request.process_manager) return deny_pid(request, std::string(kTaskkillShellNoManager));
    for (const auto& match : taskkill_pid_pattern().find_all(command)) {
      auto pid = parse_pid(match.group.value_or(""));
      if (pid && !owned(request, *pid)) return deny_pid(request, not_owned_taskkill_shell(*pid));
    }
  }
  // Runs after the taskkill checks too, because one command line can hold both a taskkill and a
  // kill.
  return kill_stage(request, kPkillShell);
}

}  // namespace

ShellGuardCounters& shell_guard_counters() {
  static ShellGuardCounters counters;
  return counters;
}

std::optional<fs::path> canonicalize_cached(std::string_view path) {
  std::string key = text::to_valid_utf8(path);
  std::ranges::replace(key, '\\', '/');
  // A hit may hold nullopt: an earlier failure is answered from the cache just like a success.
  if (auto hit = canonical_cache().get(key)) return *hit;
  std::error_code error;
  // canonical requires the path to exist and follows links. An error is stored as nullopt, so
  // callers read nullopt as "could not be resolved".
  auto canonical = fs::canonical(fs::path(std::string(path)), error);
  std::optional<fs::path> value;
  if (!error) value = canonical;
  canonical_cache().put(key, value);
  return value;
}

// Keeps roots in two forms. The canonical one is absent when the folder cannot be resolved; the
// raw one lets is_path_allowed still match such a root by text.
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
  std::optional<std::string> home;
  // The first usable variable wins. A value that is not valid UTF-8 counts as unset and the next
  // name is tried; from HOME=/h/a the result is "/h/a/.velmiros".
  if (auto v = environment.get("VELMIROS_HOME"); v && text::is_valid_utf8(*v)) {
    home = *v;
  } else if (auto m = environment.get("MARLQUIN_HOME"); m && text::is_valid_utf8(*m)) {
    home = *m;
  } else if (auto h = environment.get("HOME"); h && !h->empty()) {
    home = (fs::path(*h) / ".velmiros").string();
  }
  // The home has no raw form, so a home folder that cannot be resolved adds no root.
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

// Judges in three steps: the canonical path if it exists, else its existing ancestor with links
// resolved, else the text against the raw roots. An earlier step that can decide keeps the later
// ones from being asked.
bool is_path_allowed(std::string_view path, const PathGuardRoots& roots) {
  if (auto canonical = canonicalize_cached(path)) {
    for (const auto* root :
         {&roots.canonical_workspace, &roots.canonical_library, &roots.canonical_home}) {
      if (*root && starts_with_components(*canonical, **root)) return true;
    }
    for (const auto& prefix : roots.canonical_extra_prefixes) {
      if (starts_with_components(*canonical, prefix)) return true;
    }
    // For an existing path the resolved location is final. Falling through to the textual rules
    // would accept a link that sits inside a root and points outside it.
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
    // A difference means resolving changed the path, so its text no longer tells where it leads.
    // If "/w/out" links to "/etc", then "/w/out/new" resolves to "/etc/new" and must not pass for
    // being written under "/w".
    if (weak != fs::path(std::string(path)).lexically_normal()) {
      return is_windows_system_path(path);
    }
  }
  // The raw roots matter for folders that do not exist yet: they have no canonical form, so only
  // their text can match.
  if (roots.raw_workspace && textually_under(path, *roots.raw_workspace)) return true;
  if (roots.raw_library && textually_under(path, *roots.raw_library)) return true;
  for (const auto& prefix : roots.raw_extra_prefixes) {
    if (textually_under(path, prefix)) return true;
  }
  if (roots.canonical_home && textually_under(path, roots.canonical_home->string())) return true;
  return is_windows_system_path(path);
}

// Collects absolute paths, drive-letter paths and paths inside options, each once and in order.
// Relative words are left to path_candidates_from_tokens, which knows the working folder.
std::vector<std::string> path_candidates_from_words(const std::vector<std::string>& words) {
  // The captured group is the value alone: "--out=/tmp/x" gives "/tmp/x".
  static const Pattern kLongUnix(R"(--[\w.-]+=(/[^\s";|,)]+))");
  static const Pattern kLongWin(R"(--[\w.-]+=([A-Za-z]:[/\\][^\s";|,)]+))");
  static const Pattern kShortI(R"(^-I(/.*)$)");
  std::vector<std::string> candidates;
  for (const auto& word : words) {
    std::string token = strip_quotes(word);
    if (token.starts_with('/')) {
      bool pattern_like = false;
      if (token.find("\\.") != std::string::npos || token.find(".*") != std::string::npos) {
        // The bare root is a path, so it is taken before the pattern tests below. Those also read
        // a word closed by a slash as a pattern when special characters lie between: "/a$/" is
        // one, "/usr/lib/" is not.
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
      // Skipped here, but in the token route the word is added back if a file of exactly that name
      // exists.
      if (pattern_like) continue;
      push_unique(candidates, token);
    } else {
      std::string_view bare = token;
      while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
      while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
      // The separator after the colon is required: "C:\x" and "C:/x" count, "C:x" does not.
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

// Fallback for text that cannot be split into words, used in warn mode. With no word boundaries to
// rely on, it looks only for paths attached to options.
std::vector<std::string> path_candidates_from_raw(std::string_view command) {
  static const Pattern kRawLongUnix(R"(--[\w.-]+=(/[^\s";|,)]+))");
  static const Pattern kRawLongWin(R"(--[\w.-]+=([A-Za-z]:[/\\][^\s";|,)]+))");
  // The option must stand at the start or after a blank, so the "-I/x" inside "foo-I/x" is not
  // read as an include folder.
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
  // Without a policy the prefixes and both guard modes keep the defaults of ShellGuardRequest.
  if (const auto& policy = context.exec_policy) {
    guard.extra_prefixes = policy->extra_allowed_path_prefixes;
    guard.path_mode = policy->shell_path_guard;
    guard.pid_mode = policy->shell_pid_guard;
  }
  guard.agent_id = context.agent_id;
  // The manager, the audit and the environment are held as plain pointers. The request does not
  // own them, so they must outlive it.
  guard.process_manager = context.process_manager.get();
  guard.audit = context.audit.get();
  guard.environment = &context.env();
  guard.home_dir = context.home_dir;
  guard.extra_env_names = context.extra_env_names;
  return guard;
}

// Joins words so that a shell, or split_shell_words, reads them back unchanged. An empty word
// becomes a pair of quotes and is not lost.
std::string quote_shell_words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += '\'';
    for (char c : word) {
      if (c == '\'') {
        // A single quote cannot appear inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        text += "'\\''";
      } else {
        text += c;
      }
    }
    text += '\'';
  }
  return text;
}

// Returns the refusal text, or nullopt when the command may run. The path stage comes first, so a
// command that breaks both rules is refused for its path.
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
    // Candidates built from relative words start with this folder, and the roots they are compared
    // with are absolute, so it has to be absolute too.
    if (folder.is_relative()) folder = fs::absolute(folder, error);
    const auto child_environment = subprocess_base_env(environment, request.extra_env_names);
    if (request.direct_form) {
      auto words = split_shell_words(request.command);
      if (!words) return std::string(kUnmatchedQuotesMessage);
      if (words->empty()) return std::string(kEmptyCommandMessage);
      std::vector<ShellToken> tokens;
      // Only the text is set, and the shell flag below is false, so a ">" or "*" in direct form is
      // an argument like the others and is not interpreted.
      for (auto& word : *words) tokens.push_back({.text = std::move(word)});
      auto candidates = path_candidates_from_tokens(tokens, folder, child_environment, false);
      if (auto refusal = judge_paths(candidates, roots, false, request)) return refusal;
    } else if (auto tokens = split_shell_tokens(request.command)) {
      // Shell form passes true, which turns on the handling of variables, tilde, globs and cd.
      auto candidates = path_candidates_from_tokens(*tokens, folder, child_environment, true);
      if (auto refusal = judge_paths(candidates, roots, false, request)) return refusal;
    } else if (request.path_mode == types::ShellPathGuardMode::Enforce) {
      // What the guard cannot split it cannot judge: the shell would still run it.
      return std::string(kUnmatchedQuotesMessage);
    } else if (auto refusal =
                   judge_paths(path_candidates_from_raw(request.command), roots, true, request)) {
      return refusal;
    }
  }
  if (request.direct_form) {
    // Split again because the path stage may have been off. Unmatched quotes and an empty command
    // are therefore reported in direct form whatever the two modes are.
    auto words = split_shell_words(request.command);
    if (!words) return std::string(kUnmatchedQuotesMessage);
    if (words->empty()) return std::string(kEmptyCommandMessage);
    // Tested only after the split, so turning the PID guard off does not skip the checks on the
    // command's form.
    if (request.pid_mode == types::ShellPidGuardMode::Off) return std::nullopt;
    return pid_stage_direct(request, *words);
  }
  if (request.pid_mode == types::ShellPidGuardMode::Off) return std::nullopt;
  return pid_stage_shell(request);
}

}  // namespace velmiros::runtime::tools
