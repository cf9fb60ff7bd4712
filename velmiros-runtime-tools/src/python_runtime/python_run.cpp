// One run of a Python agent's script: the path check, the child with its cleared environment,
// the message document on standard input, the time limit and the reply.
#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using Clock = std::chrono::steady_clock;

const base::Logger& logger() {
  static const base::Logger log{"velmiros_runtime::python_runtime"};
  return log;
}

// Variables of the daemon's environment that a script gets when they are set, in this order.
constexpr std::array<std::string_view, 9> kPassedThrough = {
    "PATH",         "HOME",    "USERPROFILE", "SYSTEMROOT", "APPDATA",
    "LOCALAPPDATA", "COMSPEC", "PYTHONPATH",  "VIRTUAL_ENV"};
constexpr std::string_view kMessageVariable = "MARLQUIN_MESSAGE";
constexpr auto kKillGrace = std::chrono::milliseconds(200);

void copy_when_set(base::EnvMap::Values& into, std::string_view name) {
  auto value = base::process_env().get(name);
  if (value && text::is_valid_utf8(*value)) into.insert_or_assign(std::string(name), *value);
}

base::EnvMap::Values child_environment(std::string_view agent_id, std::string_view message,
                                       const PythonConfig& config) {
  base::EnvMap::Values env;
  env.emplace("MARLQUIN_AGENT_ID", std::string(agent_id));
  env.emplace(std::string(kMessageVariable), std::string(message));
  for (std::string_view name : kPassedThrough) copy_when_set(env, name);
  for (const auto& name : config.allowed_env_vars) copy_when_set(env, name);
  return env;
}

// The document on the script's standard input: keys in ascending order (the library's object
// is ordered by key), compact, UTF-8 as it is.
std::string input_document(std::string_view agent_id, std::string_view message,
                           const nlohmann::json& context) {
  nlohmann::json document = {{"agent_id", std::string(agent_id)},
                             {"context", context},
                             {"message", std::string(message)},
                             {"type", "message"}};
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string script_error_text(const ScriptOutput& output) {
  const std::string code =
      output.exit_code ? "Some(" + std::to_string(*output.exit_code) + ")" : "None";
  return "Script exited with code " + code +
         ". Stderr: " + std::string(text::trim_white_space(output.stderr_text));
}

std::expected<std::unique_ptr<base::RunningChild>, PythonError> start_child(
    std::string_view script_path, std::string_view agent_id, std::string_view message,
    const PythonConfig& config, const PythonRunGuards& guards) {
  base::SpawnOptions options;
  options.program = config.interpreter;
  options.args = {std::string(script_path)};
  options.environment = child_environment(agent_id, message, config);
  if (config.working_dir) options.working_directory = *config.working_dir;
  options.fence = guards.fence;
  auto child = base::RunningChild::spawn(options);
  if (child) return std::move(*child);
  if (child.error().code == std::errc::no_such_file_or_directory &&
      child.error().operation == "spawn") {
    return std::unexpected(PythonError::of(PythonErrorKind::PythonNotFound,
                                           "Python interpreter '" + config.interpreter +
                                               "' not found. Install Python 3 or set the "
                                               "interpreter path."));
  }
  // The system's own text of the failure ("Permission denied", "Argument list too long" for a
  // message past what one environment variable holds).
  const auto& failed = child.error();
  return std::unexpected(PythonError::of(PythonErrorKind::SpawnFailed,
                                         failed.code ? failed.code.message() : failed.text()));
}

// The time limit, or the daemon stopping, came first: the script's whole tree is ended.
PythonError time_out(base::RunningChild& child, const PythonConfig& config,
                     const std::stop_token& stop) {
  child.end_group(kKillGrace);
  if (stop.stop_requested()) {
    return PythonError::of(PythonErrorKind::Io, "the script was stopped: the daemon is stopping");
  }
  logger().error("Python script timed out after " + std::to_string(config.timeout_secs) + "s");
  return PythonError::timeout(config.timeout_secs);
}

}  // namespace

std::expected<PythonResult, PythonError> run_python_script(
    std::string_view script_path, std::string_view agent_id, std::string_view message,
    const nlohmann::json& context, const PythonConfig& config, const PythonRunGuards& guards) {
  if (auto valid = validate_script_path(script_path); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::error_code missing;
  const auto status =
      std::filesystem::status(std::filesystem::path(std::string(script_path)), missing);
  if (missing || !std::filesystem::exists(status)) {
    return std::unexpected(
        PythonError::of(PythonErrorKind::ScriptNotFound, std::string(script_path)));
  }
  logger().debug("Running Python agent: " + std::string(script_path));
  const std::string input = input_document(agent_id, message, context);

  auto started = start_child(script_path, agent_id, message, config, guards);
  if (!started) return std::unexpected(std::move(started.error()));
  base::RunningChild& child = **started;
  // The time limit covers the writing of the input too: a script that reads nothing, given
  // more than its pipe holds, cannot hold the turn.
  const auto deadline = Clock::now() + std::chrono::seconds(config.timeout_secs);
  const auto write_time = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (auto written = child.write_stdin(input, write_time); !written) {
    if (written.error().code == std::errc::timed_out)
      return std::unexpected(time_out(child, config, guards.stop));
    return std::unexpected(PythonError::of(PythonErrorKind::Io, written.error().code.message()));
  }
  child.close_stdin();

  auto captured = capture_child_output(child, deadline, guards.stop);
  if (!captured) return std::unexpected(std::move(captured.error()));
  if (!*captured) return std::unexpected(time_out(child, config, guards.stop));
  const ScriptOutput& output = **captured;
  if (output.exit_code != 0) {
    return std::unexpected(
        PythonError::of(PythonErrorKind::ScriptError, script_error_text(output)));
  }
  return parse_python_output(output.stdout_lines);
}

}  // namespace velmiros::runtime
