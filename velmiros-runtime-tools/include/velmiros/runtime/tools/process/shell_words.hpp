// The one word splitter that the shell tool and all its guards share, so that each sees the
// same words: POSIX quoting and escaping only, no operators, substitutions or globbing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime::tools {

inline constexpr std::string_view kUnmatchedQuotesMessage =
    "Command contains unmatched quotes or invalid shell syntax";
inline constexpr std::string_view kEmptyCommandMessage = "Empty command after parsing";

// The words of `text`; nullopt when a quote is left open or the text ends in a backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

// A token of a command line as the shell reads it: a word after quote and escape removal, or
// an operator (; & | && || ( ) and the redirections). Unlike split_shell_words, unquoted
// operator characters end a word (cat</etc/x is cat, <, /etc/x) and a line feed is the
// operator ";". Here-document bodies are data and give no tokens.
struct ShellToken {
  std::string text;
  bool op = false;       // an operator
  bool glob = false;     // holds an unquoted * ? [ or { (brace expansion, in shells that have it)
  bool tilde = false;    // starts with an unquoted ~
  bool expands = false;  // holds a $ or a backquote outside single quotes
};
// nullopt when a quote is left open or the text ends in a backslash.
std::optional<std::vector<ShellToken>> split_shell_tokens(std::string_view text);

// The name a guard knows a command by: the last path component (either slash), ASCII lowered.
std::string command_name_lower(std::string_view word);

// What a `kill` invocation (command at index 0) would signal. A target that is not a positive
// decimal process id (a negative group such as -1, the caller's group 0, a substitution, a job
// or a name) is `refused`, since it can reach processes nobody can verify beforehand.
struct KillTargets {
  std::vector<std::uint32_t> pids;
  std::optional<std::string> refused;  // the first target that is no process id
  bool listing = false;                // -l, -L, -V and the like: nothing is signalled
};
KillTargets kill_argv_pids(const std::vector<std::string>& words);

// A decimal process id with at most one leading '+', not 0 and within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text);

}  // namespace velmiros::runtime::tools
