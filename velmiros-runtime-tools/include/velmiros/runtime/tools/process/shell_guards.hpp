// The shell guards of shell_exec: the path guard (absolute paths a command names must lie
// under the agent's roots) and the PID guard (kill and taskkill may only target live children
// the agent started; pkill and killall never run), with the counters the status reports read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/types/config/shell_guard_modes.hpp"

namespace velmiros::runtime::tools {

class ProcessManager;
class ShellGuardAudit;

struct ShellGuardCounters {
  std::atomic<std::uint64_t> path_enforce_denies{
      0};                                          // marlquin_shell_path_guard_enforce_denies_total
  std::atomic<std::uint64_t> path_warn_events{0};  // marlquin_shell_path_guard_warn_events_total
  std::atomic<std::uint64_t> pid_enforce_denies{
      0};  // marlquin_shell_pid_guard_enforce_denies_total
};
ShellGuardCounters& shell_guard_counters();

struct PathGuardRoots {
  std::vector<std::string> raw_extra_prefixes;
  std::vector<std::filesystem::path> canonical_extra_prefixes;
  std::optional<std::string> raw_workspace, raw_library;
  std::optional<std::filesystem::path> canonical_workspace, canonical_library, canonical_home;
};

PathGuardRoots build_path_guard_roots(const std::optional<std::filesystem::path>& workspace,
                                      const std::optional<std::filesystem::path>& library,
                                      const std::vector<std::string>& extra_prefixes,
                                      const base::EnvMap& environment);

// The canonical form through the process-wide cache; nullopt when the path does not resolve.
std::optional<std::filesystem::path> canonicalize_cached(std::string_view path);
bool is_path_allowed(std::string_view path, const PathGuardRoots& roots);

// The absolute-path candidates of a word list, and of raw shell text.
std::vector<std::string> path_candidates_from_words(const std::vector<std::string>& words);
std::vector<std::string> path_candidates_from_raw(std::string_view command);

struct ShellGuardRequest {
  std::string command;
  bool direct_form = true;  // allowlist mode, or no policy
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> library_dir;
  std::vector<std::string> extra_prefixes;
  types::ShellPathGuardMode path_mode = types::ShellPathGuardMode::Enforce;
  types::ShellPidGuardMode pid_mode = types::ShellPidGuardMode::Enforce;
  std::optional<std::string> agent_id;
  const ProcessManager* process_manager = nullptr;
  ShellGuardAudit* audit = nullptr;
  const base::EnvMap* environment = nullptr;  // for the home root; null: the process map
  // The home whose secrets, databases and private folders stay closed (as for the file
  // tools); without one, the guard's home root.
  std::optional<std::filesystem::path> home_dir;
  // The further variables the child inherits; $NAME in a shell command takes only the child's.
  std::vector<std::string> extra_env_names;
  // Where the child starts, against which relative paths are judged; without one the
  // workspace root, then the daemon's own folder.
  std::optional<std::filesystem::path> working_folder;
};

struct ToolContext;
// The request for a tool call's command: roots, guard modes, agent, process table, audit and
// environment taken from the call's context and exec policy.
ShellGuardRequest shell_guard_request(const ToolContext& context, std::string command,
                                      bool direct_form);

// A word list written as one command text that split_shell_words gives back unchanged.
std::string quote_shell_words(const std::vector<std::string>& words);

// nullopt lets the command run; else the refusal text.
std::optional<std::string> apply_shell_guards(const ShellGuardRequest& request);

}  // namespace velmiros::runtime::tools
