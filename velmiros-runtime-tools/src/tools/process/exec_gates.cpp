// The metacharacter, exec policy and taint gates.
#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/runtime/tools/process/shell_words.hpp"

namespace velmiros::runtime::tools {
namespace {

const base::Logger& sandbox_logger() {
  static const base::Logger log("velmiros_runtime::subprocess_sandbox");
  return log;
}
const base::Logger& runner_logger() {
  static const base::Logger log("velmiros_runtime::tool_runner");
  return log;
}

std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' &&
        value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The segments of an allowlist check: the text between "&&", "||", "|" and ";".
std::vector<std::string_view> command_segments(std::string_view command) {
  static constexpr std::array<std::string_view, 4> kSeparators{"&&", "||", "|", ";"};
  std::vector<std::string_view> segments;
  std::string_view rest = command;
  while (true) {
    std::size_t best = std::string_view::npos, best_len = 0;
    for (auto separator : kSeparators) {
      auto at = rest.find(separator);
      if (at < best) {
        best = at;
        best_len = separator.size();
      }
    }
    if (best == std::string_view::npos) {
      segments.push_back(rest);
      break;
    }
    segments.push_back(rest.substr(0, best));
    rest.remove_prefix(best + best_len);
    if (rest.empty()) break;
  }
  return segments;
}

// The options of env and xargs that take the next word as their value.
bool takes_value(std::string_view program, std::string_view option) {
  static constexpr std::array<std::string_view, 3> kEnv{"-u", "-C", "--unset"};
  static constexpr std::array<std::string_view, 14> kXargs{
      "-a", "-d",         "-E",          "-I",    "-L",          "-n",         "-P",
      "-s", "--arg-file", "--delimiter", "--eof", "--max-lines", "--max-args", "--max-procs"};
  if (program == "env") return std::ranges::find(kEnv, option) != kEnv.end();
  return std::ranges::find(kXargs, option) != kXargs.end();
}

// The words, from `at`, of the command that env or xargs runs; nullopt when an option makes it
// unknowable (env -S splits a further text into a command).
std::optional<std::size_t> wrapped_command_start(std::string_view program,
                                                 const std::vector<std::string>& words,
                                                 std::size_t at) {
  for (; at < words.size(); ++at) {
    std::string_view word = words[at];
    if (word == "--") return at + 1;
    if (program == "env" && (word == "-S" || word.starts_with("--split-string") ||
                             (word.starts_with('-') && !word.starts_with("--") &&
                              word.find('S') != std::string_view::npos))) {
      return std::nullopt;
    }
    if (word.size() > 1 && word.starts_with('-')) {
      if (takes_value(program, word)) ++at;
      continue;
    }
    if (program == "env" && word.find('=') != std::string_view::npos) continue;
    return at;
  }
  return at;
}

// The name the allowlist knows a program word by: its last path component.
std::string program_name(std::string_view word) {
  auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// Reads a sed script command by command, past each address and each command's own text.
class SedScriptScanner {
 public:
  explicit SedScriptScanner(std::string_view script) : script_(script) {}

  bool runs_or_opens() {
    while (!at_end()) {
      skip_blanks();
      if (at_end()) break;
      const char c = script_[i_];
      if (c == ';' || c == '\n' || c == '{' || c == '}') {
        ++i_;
        continue;
      }
      if (!skip_address()) return true;
      if (at_end()) break;
      if (command_runs_or_opens(script_[i_++])) return true;
    }
    return false;
  }

 private:
  bool at_end() const { return i_ >= script_.size(); }
  char at() const { return script_[i_]; }

  void skip_blanks() {
    while (!at_end() && (at() == ' ' || at() == '\t')) ++i_;
  }
  void skip_to_end_of_line() {
    while (!at_end() && at() != '\n') ++i_;
  }
  void skip_to_end_of_command() {
    while (!at_end() && at() != ';' && at() != '\n') ++i_;
  }
  // Moves past text delimited by `delimiter` (backslash escapes it); false when it never ends.
  bool skip_delimited(char delimiter) {
    for (; !at_end(); ++i_) {
      if (at() == '\\') {
        ++i_;
      } else if (at() == delimiter) {
        ++i_;
        return true;
      }
    }
    return false;
  }

  // The address: numbers, $, /regex/, \cregexc, first~step, ranges and negation. False when a
  // regex of it never ends.
  bool skip_address() {
    const std::size_t n = script_.size();
    while (!at_end()) {
      const char c = at();
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '!' || c == ' ' ||
          c == '+') {
        ++i_;
      } else if (c == '/') {
        ++i_;
        if (!skip_delimited('/')) return false;
        while (!at_end() && (at() == 'I' || at() == 'M')) ++i_;
      } else if (c == '\\' && i_ + 1 < n) {
        const char delimiter = script_[i_ + 1];
        i_ += 2;
        if (!skip_delimited(delimiter)) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // The s and y commands: both parts, then (for s) the flags, where e runs a shell and w
  // names a file.
  bool substitution_runs_or_opens(char command) {
    if (at_end()) return true;
    const char delimiter = script_[i_++];
    if (!skip_delimited(delimiter) || !skip_delimited(delimiter)) return true;
    if (command == 'y') return false;
    while (!at_end() && at() != ';' && at() != '\n' && at() != '}') {
      if (at() == 'e' || at() == 'w' || at() == 'W') return true;
      ++i_;
    }
    return false;
  }

  // Moves past the command's own text; true when the command can start a program or reach a
  // file, or is one the scanner does not know.
  bool command_runs_or_opens(char command) {
    switch (command) {
      case 'e':
      case 'r':
      case 'R':
      case 'w':
      case 'W':
        return true;
      case 's':
      case 'y':
        return substitution_runs_or_opens(command);
      case 'a':
      case 'i':
      case 'c':
      case '#':
        skip_to_end_of_line();
        return false;
      case ':':
      case 'b':
      case 't':
      case 'T':
        skip_to_end_of_command();
        return false;
      case 'q':
      case 'Q':
      case 'l':
      case 'L':
        while (!at_end() && (at() == ' ' || (at() >= '0' && at() <= '9'))) ++i_;
        return false;
      case 'p':
      case 'P':
      case 'd':
      case 'D':
      case 'n':
      case 'N':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'x':
      case 'z':
      case 'F':
      case '=':
        return false;
      default:
        return true;
    }
  }

  std::string_view script_;
  std::size_t i_ = 0;
};

// Whether a sed script can start a program or reach a file by itself: the e command and the e
// flag of s run a shell; r, R, w, W and the w flag of s name files no guard has seen. Scripts
// the reader cannot follow count as able to.
bool sed_script_runs_or_opens(std::string_view script) {
  return SedScriptScanner(script).runs_or_opens();
}

// Whether a sed or awk invocation (the program at `at`) can start a program of its own that
// no allowlist check sees: awk's system() and getline, and its programs read from files; sed's
// e command and flag (and, for its files, r and w), and its scripts read from files.
bool script_runs_programs(std::string_view name, const std::vector<std::string>& words,
                          std::size_t at) {
  std::vector<std::string_view> scripts;
  bool script_given = false;
  if (name == "sed") {
    for (std::size_t i = at + 1; i < words.size(); ++i) {
      std::string_view word = words[i];
      if (word == "--sandbox") return false;  // sed itself refuses e, r and w then
    }
    for (std::size_t i = at + 1; i < words.size(); ++i) {
      std::string_view word = words[i];
      if (word == "-f" || word.starts_with("--file") ||
          (word.starts_with('-') && !word.starts_with("--") &&
           word.find('f') != std::string_view::npos)) {
        return true;
      }
      if (word == "-e" || word == "--expression") {
        if (i + 1 < words.size()) scripts.push_back(words[++i]);
        script_given = true;
      } else if (word.starts_with("--expression=")) {
        scripts.push_back(word.substr(13));
        script_given = true;
      } else if (word.starts_with("-e")) {
        scripts.push_back(word.substr(2));
        script_given = true;
      } else if (word == "-l" || word == "--line-length") {
        ++i;
      } else if (!word.starts_with('-') && !script_given) {
        scripts.push_back(word);
        script_given = true;
      }
    }
    return std::ranges::any_of(scripts, sed_script_runs_or_opens);
  }
  for (std::size_t i = at + 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "-f" || word.starts_with("--file") || (word.starts_with("-f") && word.size() > 2)) {
      return true;
    }
    if (word == "-F" || word == "-v" || word == "--assign" || word == "--field-separator") {
      ++i;
    } else if (word.starts_with('-') && word.size() > 1) {
      continue;
    } else {
      return word.find("system") != std::string_view::npos ||
             word.find("getline") != std::string_view::npos ||
             word.find("@load") != std::string_view::npos;
    }
  }
  return false;
}

// The program words of a split command line: the program itself and what env, xargs,
// find -exec, rg --pre and sort --compress-program run for it. An empty word stands for a
// program that cannot be known (one an awk or sed script starts).
std::vector<std::string> programs_run(const std::vector<std::string>& words, std::size_t at = 0) {
  std::vector<std::string> names;
  if (at >= words.size()) return names;
  std::string name = program_name(words[at]);
  names.push_back(words[at]);
  if (name == "env" || name == "xargs") {
    auto next = wrapped_command_start(name, words, at + 1);
    if (!next) {
      names.emplace_back();
    } else if (*next < words.size()) {
      auto more = programs_run(words, *next);
      names.insert(names.end(), more.begin(), more.end());
    }
  } else if (name == "rg" || name == "sort") {
    const std::string option = name == "rg" ? "--pre" : "--compress-program";
    for (std::size_t i = at + 1; i < words.size(); ++i) {
      if (words[i] == option && i + 1 < words.size()) names.push_back(words[i + 1]);
      if (words[i].starts_with(option + "=")) names.push_back(words[i].substr(option.size() + 1));
    }
  } else if (name == "sed" || name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    if (script_runs_programs(name == "sed" ? "sed" : "awk", words, at)) names.emplace_back();
  } else if (name == "find") {
    for (std::size_t i = at + 1; i + 1 < words.size(); ++i) {
      if (words[i] == "-exec" || words[i] == "-execdir" || words[i] == "-ok" ||
          words[i] == "-okdir") {
        auto more = programs_run(words, i + 1);
        names.insert(names.end(), more.begin(), more.end());
      }
    }
  }
  return names;
}

// A program given by a path runs that file: it counts as the allowed program of its name only
// when it is the file the name finds on the search path (/usr/bin/ls, not ./ls).
bool path_is_the_named_program(std::string_view word, std::string_view name) {
  namespace fs = std::filesystem;
  std::string search = base::process_env().get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::error_code error;
  auto given = fs::canonical(fs::path(std::string(word)), error);
  if (error) return false;
  std::string_view rest = search;
  while (true) {
    auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, error)) {
        return fs::canonical(candidate, error) == given && !error;
      }
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::string not_allowed(std::string_view name) {
  return fill(
      "Command '{}' is not in the exec allowlist. Add it to exec_policy.allowed_commands or "
      "exec_policy.safe_bins.",
      {name});
}

}  // namespace

std::string_view exec_mode_display(types::ExecSecurityMode mode) {
  switch (mode) {
    case types::ExecSecurityMode::Deny:
      return "Deny";
    case types::ExecSecurityMode::Allowlist:
      return "Allowlist";
    case types::ExecSecurityMode::Full:
      return "Full";
  }
  return "Full";
}

std::optional<std::string_view> classify_shell_metacharacters(std::string_view command) {
  auto has = [&](std::string_view piece) { return command.find(piece) != std::string_view::npos; };
  if (has("`")) return "backtick command substitution";
  if (has("$(")) return "$() command substitution";
  if (has("${")) return "${} variable expansion";
  if (has(";")) return "semicolon command chaining";
  if (has("|")) return "pipe operator";
  if (has(">") || has("<")) return "I/O redirection";
  if (has("{") || has("}")) return "brace expansion";
  if (has("\n") || has("\r")) return "embedded newline";
  if (has(std::string_view("\0", 1))) return "null byte";
  if (has("&")) return "ampersand operator";
  return std::nullopt;
}

std::optional<std::string> check_exec_policy(std::string_view command,
                                             const types::ExecPolicy& policy) {
  switch (policy.mode) {
    case types::ExecSecurityMode::Deny:
      return "Shell execution is disabled (exec_policy.mode = deny)";
    case types::ExecSecurityMode::Allowlist: {
      if (auto label = classify_shell_metacharacters(command)) {
        return fill(
            "Command blocked: contains {}. Shell metacharacters are not allowed in "
            "Allowlist mode.",
            {*label});
      }
      // Names are decided on the words the command will run with, after the shell's quote
      // and escape removal (print\env runs printenv, not env).
      auto allowed = [&](std::string_view name) {
        return std::ranges::find(policy.safe_bins, name) != policy.safe_bins.end() ||
               std::ranges::find(policy.allowed_commands, name) != policy.allowed_commands.end();
      };
      for (auto segment : command_segments(command)) {
        auto words = split_shell_words(segment);
        if (!words) return std::string(kUnmatchedQuotesMessage);
        if (words->empty()) continue;
        for (const auto& program : programs_run(*words)) {
          std::string name = program_name(program);
          if (name.empty()) {
            return std::string(
                "Command names no program the exec allowlist can check (an empty name, a "
                "folder, or a command built at run time)");
          }
          if (!allowed(name)) return not_allowed(name);
          if (program.find('/') != std::string::npos && !path_is_the_named_program(program, name)) {
            return not_allowed(program);
          }
        }
      }
      return std::nullopt;
    }
    case types::ExecSecurityMode::Full:
      sandbox_logger().warn(
          "Shell exec in full mode — no restrictions",
          {{"command", std::string(command.substr(0, text::floor_char_boundary(command, 100)))}});
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> check_shell_taint(std::string_view command) {
  static constexpr std::array<std::string_view, 6> kShapes{"curl ",  "wget ",     "| sh",
                                                           "| bash", "base64 -d", "eval "};
  for (auto shape : kShapes) {
    if (command.find(shape) == std::string_view::npos) continue;
    std::string violation =
        "taint violation: label 'ExternalNetwork' from source 'llm_tool_call' is not allowed "
        "to reach sink 'shell_exec'";
    runner_logger().warn(
        "Shell taint check failed",
        {{"command", std::string(command.substr(0, text::floor_char_boundary(command, 80)))},
         {"violation", violation}});
    return violation;
  }
  return std::nullopt;
}

std::optional<std::string> check_program_gates(std::string_view tool_name, std::string_view command,
                                               const std::optional<types::ExecPolicy>& policy) {
  const bool full = policy && policy->mode == types::ExecSecurityMode::Full;
  if (!full) {
    if (auto label = classify_shell_metacharacters(command)) {
      return fill(
          "{} blocked: command contains {}. Shell metacharacters (pipes, redirects, "
          "etc.) require exec_policy.mode = 'full' in the agent manifest.",
          {tool_name, *label});
    }
  }
  if (policy) {
    if (auto reason = check_exec_policy(command, *policy)) {
      return fill(
          "{} blocked: {}. Current exec_policy.mode = '{}'. To allow shell commands, set "
          "exec_policy.mode = 'full' in the agent manifest or config.toml.",
          {tool_name, *reason, exec_mode_display(policy->mode)});
    }
  }
  if (!full) {
    if (auto violation = check_shell_taint(command)) return "Taint violation: " + *violation;
  }
  return std::nullopt;
}

std::optional<std::string> check_program_words(std::string_view tool_name,
                                               const std::vector<std::string>& words,
                                               const std::optional<types::ExecPolicy>& policy) {
  std::string display;
  for (const auto& word : words) display += (display.empty() ? "" : " ") + word;
  if (auto refusal = check_program_gates(tool_name, display, policy)) return refusal;
  // The allowlist decides again on the words quoted as they run, so that no blank or quote
  // inside an argument changes which program it sees.
  if (!policy || policy->mode != types::ExecSecurityMode::Allowlist) return std::nullopt;
  return check_program_gates(tool_name, quote_shell_words(words), policy);
}

}  // namespace velmiros::runtime::tools
