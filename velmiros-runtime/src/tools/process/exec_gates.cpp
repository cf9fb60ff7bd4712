// The metacharacter, exec policy and taint gates.
#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

#include <algorithm>
#include <array>

#include "velmiros/base/log.hpp"
#include "velmiros/runtime/tools/process/shell_words.hpp"

namespace velmiros::runtime::tools {
namespace {

const base::Logger kSandboxLog("velmiros_runtime::subprocess_sandbox");
const base::Logger kRunnerLog("velmiros_runtime::tool_runner");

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

// The command names of an allowlist check: the first word of each segment between "&&",
// "||", "|" and ";", without any directory part.
std::vector<std::string> segment_command_names(std::string_view command) {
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
  std::vector<std::string> names;
  for (auto segment : segments) {
    std::string_view trimmed = text::trim_white_space(segment);
    auto end = trimmed.find_first_of(" \t\n\r\v\f");
    std::string_view word = trimmed.substr(0, end);
    if (auto slash = word.rfind('/'); slash != std::string_view::npos) {
      word.remove_prefix(slash + 1);
    }
    if (auto slash = word.rfind('\\'); slash != std::string_view::npos) {
      word.remove_prefix(slash + 1);
    }
    if (!word.empty()) names.emplace_back(word);
  }
  return names;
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
      for (const auto& name : segment_command_names(command)) {
        bool allowed =
            std::ranges::find(policy.safe_bins, name) != policy.safe_bins.end() ||
            std::ranges::find(policy.allowed_commands, name) != policy.allowed_commands.end();
        if (!allowed) {
          return fill(
              "Command '{}' is not in the exec allowlist. Add it to "
              "exec_policy.allowed_commands or exec_policy.safe_bins.",
              {name});
        }
      }
      return std::nullopt;
    }
    case types::ExecSecurityMode::Full:
      kSandboxLog.warn(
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
    kRunnerLog.warn("Shell taint check failed",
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

}  // namespace velmiros::runtime::tools
