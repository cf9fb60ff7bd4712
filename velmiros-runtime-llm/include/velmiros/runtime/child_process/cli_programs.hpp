// The command-line coding agents as children of the daemon: the environment their programs
// get, and the check whether a program is installed or signed in (which the model catalog's
// credential detection and the drivers both ask).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/env/env_map.hpp"

namespace velmiros::runtime {

// The 21 provider keys that no coding agent sees, and the endings that remove any other
// variable whose upper-cased name ends with them, unless the name begins with `exempt_prefix`.
void scrub_cli_child_env(base::EnvMap::Values& environment, const base::EnvMap::Values& daemon,
                         std::string_view exempt_prefix);

// The child's environment: the variables every child of the daemon gets (the search path, the
// home, temporary folders, the locale) and the program's own ("CLAUDE_", "QWEN_"), scrubbed.
base::EnvMap::Values cli_child_env(const base::EnvMap& daemon, std::string_view exempt_prefix);

// Runs the program briefly (1.5 s at most) and returns its trimmed standard output when it
// exited with 0 and printed something.
std::optional<std::string> run_cli_version_check(const std::string& program,
                                                 const std::vector<std::string>& args);

// Whether the program answers "--version", or a credentials file lies in its folder under
// USERPROFILE (".claude": ".credentials.json", "credentials.json"; ".qwen": "credentials.json",
// ".credentials.json", "auth.json").
bool detect_claude_cli();
bool detect_qwen_cli();

}  // namespace velmiros::runtime
