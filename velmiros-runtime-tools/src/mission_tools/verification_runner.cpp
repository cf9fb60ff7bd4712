// Running an assertion's verification steps.
#include "velmiros/runtime/mission_tools/verification_runner.hpp"

#include <algorithm>
#include <variant>

#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/runtime/tools/process/tool_fence.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::mission {
namespace {

using Step = types::VerificationStep;
// Used only when the agent has no execution policy; otherwise the policy's own timeout applies.
constexpr std::uint64_t kDefaultCheckSecs = 30;
constexpr std::size_t kCheckOutputBytes = 256 * 1024;

// Holds references to the context and the workspace, so it must not outlive the call that created
// it. The limit applies to each child process separately, not to the whole verification.
struct CheckRun {
  const tools::ToolContext& context;
  const std::filesystem::path& workspace;
  std::chrono::seconds limit;
};

// Both kinds of check start from these options, so shell commands and vesk runs share the same
// environment, output cap, time limit, stop signal and fence. The working directory is left for
// the caller to set.
base::ChildOptions child_options(const CheckRun& run, std::string program,
                                 std::vector<std::string> args) {
  base::ChildOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.environment = tools::subprocess_base_env(run.context.env(), run.context.extra_env_names);
  options.max_output_bytes = kCheckOutputBytes;
  options.timeout = run.limit;
  options.stop = run.context.stop;
  options.fence = tools::tool_child_fence(run.context);
  return options;
}

// Follows the shell convention for a child ended by a signal: signal 9 becomes 128 + 9 = 137. A
// step can therefore expect such an end through its expected exit code.
std::int32_t exit_status(const base::ChildResult& result) {
  if (result.exit_code) return static_cast<std::int32_t>(*result.exit_code);
  return 128 + result.term_signal.value_or(0);
}

// Passes the program gates, then the shell guards, and only then starts the child. Success yields
// a note for the report; each other end yields an error of its own kind.
MissionToolResult<std::string> run_shell_check(const CheckRun& run,
                                               const Step::ShellCommand& step) {
  const auto& policy = run.context.exec_policy;
  // The same gates and guards shell_exec passes: a stored command gets no more than the agent's
  // own commands would.
  if (auto refused = tools::check_program_gates("shell_exec", step.cmd, policy)) {
    return std::unexpected(MissionToolError::refused("shell verification refused: " + *refused));
  }
  // True without a policy or in allowlist mode, and passed to the guard request.
  const bool direct = !policy || policy->mode == types::ExecSecurityMode::Allowlist;
  auto guard = tools::shell_guard_request(run.context, step.cmd, direct);
  // Has to name the folder the child is started in below, so that the guards judge the command for
  // the place where it really runs.
  guard.working_folder = run.workspace;
  if (auto refused = tools::apply_shell_guards(guard)) {
    return std::unexpected(MissionToolError::refused("shell verification refused: " + *refused));
  }
  // The whole command is one argument to sh, so pipes, quotes and && are interpreted by the shell.
  auto options = child_options(run, "sh", {"-c", step.cmd});
  options.working_directory = run.workspace;
  auto result = base::run_child(options);
  if (!result) return std::unexpected(MissionToolError::process("shell: " + result.error().text()));
  // Timeout and stop are tested before the exit code, since a child that was cut short would
  // otherwise be reported as a plain mismatch of exit codes.
  if (result->timed_out) {
    return std::unexpected(MissionToolError::timeout("shell verification timed out after " +
                                                     std::to_string(run.limit.count()) +
                                                     "s: " + step.cmd));
  }
  if (result->stopped)
    return std::unexpected(
        MissionToolError::stopped(std::string("shell verification was stopped")));
  const std::int32_t code = exit_status(*result);
  // Success means the expected code, not necessarily 0: a step expecting 1 passes on exit 1 and
  // fails on exit 0.
  if (code != step.expected_exit_code) {
    return std::unexpected(MissionToolError::failed(
        "shell verification failed (exit " + std::to_string(code) +
        " != " + std::to_string(step.expected_exit_code) +
        "): " + std::string(text::trim_white_space(text::to_valid_utf8(result->stderr_text)))));
  }
  return "shell ok: " + step.cmd;
}

// Runs vesk directly with separate arguments, so a path with spaces stays one argument. Unlike the
// shell check, it reports a timeout, a stop and a non-zero exit as the same kind of failure.
MissionToolResult<std::string> validate_program_file(const CheckRun& run,
                                                     const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);  // the error code is the answer
  if (ec) return std::unexpected(MissionToolError::failed("vesk file not found: " + path.string()));
  auto result =
      base::run_child(child_options(run, "vesk", {"validate", path.string(), "--strict"}));
  if (!result)
    return std::unexpected(
        MissionToolError::process("vesk validate spawn failed: " + result.error().text()));
  if (result->timed_out || result->stopped || exit_status(*result) != 0) {
    return std::unexpected(MissionToolError::failed("vesk validate --strict failed for " +
                                                    path.string() + ": " +
                                                    text::to_valid_utf8(result->stderr_text)));
  }
  return "vesk validate ok: " + path.string();
}

}  // namespace

// Picks whole words split at white space, keeping order and duplicates. From "vesk run a.vesk &&
// cat b.lang" it returns a.vesk and b.lang. A word has to end in the extension, so "a.vesk;" is
// not taken.
std::vector<std::string> program_file_references(std::string_view command) {
  std::vector<std::string> out;
  for (auto word : text::split_white_space(command)) {
    if (word.size() >= 5 && (word.ends_with(".vesk") || word.ends_with(".lang"))) {
      out.emplace_back(word);
    }
  }
  return out;
}

// Works in two passes: all steps in order, then the program files named in the shell commands. The
// first error ends the run and drops the notes gathered so far, so the caller sees either every
// note or one error.
MissionToolResult<VerificationOutcome> run_assertion_verification(
    const vesk::mission::Assertion& assertion, const std::filesystem::path& workspace,
    const tools::ToolContext& context) {
  const auto& policy = context.exec_policy;
  // A longer policy timeout is cut to the maximum that applies to shell_exec.
  const std::uint64_t secs =
      std::min(policy ? policy->timeout_secs : kDefaultCheckSecs, tools::kShellExecMaxTimeoutSecs);
  const CheckRun run{context, workspace, std::chrono::seconds(secs)};
  VerificationOutcome outcome;
  for (const auto& step : assertion.verification_steps) {
    if (const auto* shell = std::get_if<Step::ShellCommand>(&step.value)) {
      auto note = run_shell_check(run, *shell);
      if (!note) return std::unexpected(note.error());
      outcome.notes.push_back(std::move(*note));
    } else if (const auto* flow = std::get_if<Step::BrowserFlow>(&step.value)) {
      // Browser and supervise steps are not carried out here; they leave a note in the outcome and
      // cannot fail the assertion.
      outcome.notes.push_back("browser flow skipped in host stub: " + flow->url);
    } else if (const auto* supervise = std::get_if<Step::AgentSupervise>(&step.value)) {
      outcome.notes.push_back("agent supervise deferred: " + supervise->task);
    }
  }
  // Starts only after every shell command has succeeded, so files those commands create or change
  // are validated in their final form.
  for (const auto& step : assertion.verification_steps) {
    const auto* shell = std::get_if<Step::ShellCommand>(&step.value);
    if (!shell) continue;
    for (const auto& word : program_file_references(shell->cmd)) {
      const std::filesystem::path given(word);
      // Relative names are resolved against the workspace, the folder the shell commands ran in:
      // checks/a.vesk becomes a path below it, while an absolute path is used as given.
      auto note = validate_program_file(run, given.is_absolute() ? given : workspace / given);
      if (!note) return std::unexpected(note.error());
      outcome.notes.push_back(std::move(*note));
    }
  }
  return outcome;
}

}  // namespace velmiros::runtime::mission
