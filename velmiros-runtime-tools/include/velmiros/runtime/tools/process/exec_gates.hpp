// The gates every tool that starts a program passes before anything runs: the shell
// metacharacter classification, the exec policy check and the download-and-run taint check.
// shell_exec, process_start and script_run (and so workspace actions) all pass the same gates,
// so a policy that refuses a command cannot be got round by choosing another tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/types/config/exec_policy.hpp"

namespace velmiros::runtime::tools {

// The label of the first shell construct in `command`, or nullopt.
std::optional<std::string_view> classify_shell_metacharacters(std::string_view command);

// The exec policy's decision: nullopt lets the command run, else the reason.
std::optional<std::string> check_exec_policy(std::string_view command,
                                             const types::ExecPolicy& policy);

// nullopt, or the violation text of a download-and-run or decode-and-run shape.
std::optional<std::string> check_shell_taint(std::string_view command);

// The three gates in their order for a tool: outside full mode the metacharacter gate, with a
// policy the policy check, outside full mode the taint check. `command` is the command line as
// the tool would run it (program and arguments joined by spaces for the direct tools).
std::optional<std::string> check_program_gates(std::string_view tool_name, std::string_view command,
                                               const std::optional<types::ExecPolicy>& policy);
// The gates for a program started with these words (the program first): the gates over the
// words joined by spaces, and in allowlist mode the policy check again over the words quoted.
std::optional<std::string> check_program_words(std::string_view tool_name,
                                               const std::vector<std::string>& words,
                                               const std::optional<types::ExecPolicy>& policy);

// "Deny", "Allowlist", "Full".
std::string_view exec_mode_display(types::ExecSecurityMode mode);

}  // namespace velmiros::runtime::tools
