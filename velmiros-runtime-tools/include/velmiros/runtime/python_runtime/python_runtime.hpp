// The Python runtime: an agent whose module names a Python script answers each message from a
// child process. The script gets the message in its environment and as one JSON line on its
// standard input; what it prints is the reply, either plain text or a last JSON line
// {"type":"response","text":"..."}.
//
//   PythonConfig config = probe_python_version();
//   config.working_dir = "/home/u/.velmiros/agents/echo";
//   config.timeout_secs = 30;
//   auto reply = run_python_script(path, agent_id, message, context, config, guards);
//   // reply->response, or reply.error().text(): "Timeout after 30s", "Script error: ..."
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/process/child_fence.hpp"

namespace velmiros::base {
class RunningChild;
}

namespace velmiros::runtime {

enum class PythonErrorKind {
  ScriptNotFound,
  PythonNotFound,
  SpawnFailed,
  Io,
  Timeout,
  ScriptError,
  InvalidResponse,
};

// The error of every operation of the Python runtime. `Timeout` carries seconds, the others a
// text.
struct PythonError {
  PythonErrorKind kind = PythonErrorKind::Io;
  std::string detail;
  std::uint64_t seconds = 0;

  static PythonError of(PythonErrorKind kind, std::string detail) {
    return {kind, std::move(detail), 0};
  }
  static PythonError timeout(std::uint64_t seconds) {
    return {PythonErrorKind::Timeout, {}, seconds};
  }
  // "Script not found: ...", "Timeout after 30s", "Invalid response: ..."
  std::string text() const;
};

// The settings of one run.
struct PythonConfig {
  std::string interpreter;                    // the program started, by name or path
  std::vector<std::string> allowed_env_vars;  // further variables passed through when set
  std::optional<std::string> working_dir;     // none: the daemon's own
  std::uint64_t timeout_secs = 120;
};

struct PythonResult {
  std::string response;
};

// What the capture of a child's output yields.
struct ScriptOutput {
  std::vector<std::string> stdout_lines;  // each without its trailing white space
  std::string stderr_text;                // as read, line endings kept
  std::optional<int> exit_code;           // none when a signal ended the child
};

// What a run adds to the protocol's settings: the fence of tool children around the script
// and a stop request (the daemon stopping) that ends it like the time limit.
struct PythonRunGuards {
  std::optional<base::ChildFence> fence;
  std::stop_token stop;
};

// The default settings: the first of "python3" and "python" that starts with "--version"
// (whatever its exit), else "python3"; no extra variables, no working folder, 120 s.
PythonConfig probe_python_version();

// The first regular file of that name, bare or with ".exe", ".cmd" or ".bat", in the folders of
// PATH, in their order.
std::optional<std::filesystem::path> locate_executable_on_path(std::string_view name);
// Whether there is one.
bool find_executable_on_path(std::string_view name);

// Refuses a path with a ".." component ("Path traversal denied: <path>") or without the
// extension "py" ("Script must be a .py file: <path>"); touches no file.
std::expected<void, PythonError> validate_script_path(std::string_view path);

// Drains the child's standard output and standard error together and waits for its exit, until
// `deadline` or a stop request: then none, and the caller deals with the child.
std::expected<std::optional<ScriptOutput>, PythonError> capture_child_output(
    base::RunningChild& child, std::chrono::steady_clock::time_point deadline,
    std::stop_token stop = {});

// The reply out of the script's output lines: the last reply line's text, else all lines
// joined with "\n"; no output is "Invalid response: Script produced no output".
std::expected<PythonResult, PythonError> parse_python_output(const std::vector<std::string>& lines);

// One run of a script: checks its path, starts the interpreter with a cleared environment,
// writes the message document to its standard input and turns its output into the reply.
std::expected<PythonResult, PythonError> run_python_script(
    std::string_view script_path, std::string_view agent_id, std::string_view message,
    const nlohmann::json& context, const PythonConfig& config, const PythonRunGuards& guards = {});

}  // namespace velmiros::runtime
