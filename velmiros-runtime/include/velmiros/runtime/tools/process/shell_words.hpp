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

// The name a guard knows a command by: the last path component (either slash), ASCII lowered.
std::string command_name_lower(std::string_view word);

// The process ids a `kill` invocation (command at index 0) would signal.
std::vector<std::uint32_t> kill_argv_pids(const std::vector<std::string>& words);

// A decimal process id with at most one leading '+', not 0 and within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text);

}  // namespace velmiros::runtime::tools
