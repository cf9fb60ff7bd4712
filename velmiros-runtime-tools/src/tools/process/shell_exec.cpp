// shell_exec: one command line run to its end, directly (allowlist mode, no policy) or through
// /bin/sh -c, under the guards, with its exit code and both output streams in one text. A
// time-out or a stopped turn ends the command's whole process group.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/runtime/tools/process/shell_checks.hpp"
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/runtime/tools/process/shell_words.hpp"
#include "velmiros/runtime/tools/process/tool_fence.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
constexpr std::size_t kOutputLimit = 100'000;
constexpr std::string_view kTruncatedMarker = "...\n[truncated, {} total bytes]";

// The registry entry of a running shell child, removed when the call ends however it ends.
class ShellChildGuard {
 public:
  ShellChildGuard(std::shared_ptr<ChildPidRegistry> registry, std::optional<std::string> agent)
      : registry_(std::move(registry)), agent_(std::move(agent)) {}
  ~ShellChildGuard() {
    if (pid_ && registry_) registry_->remove(*pid_);
  }
  void register_shell_child(int pid) {
    if (!registry_ || !agent_) return;
    pid_ = static_cast<std::uint32_t>(pid);
    registry_->register_child_pid(*pid_, *agent_, "shell_exec");
  }

 private:
  std::shared_ptr<ChildPidRegistry> registry_;
  std::optional<std::string> agent_;
  std::optional<std::uint32_t> pid_;
};

}  // namespace

ToolResult shell_exec(const json& input, const ToolContext& context) {
  if (!input.is_object() || !input.contains("command") || !input["command"].is_string()) {
    return std::unexpected("Missing 'command' parameter");
  }
  const std::string command = input["command"].get<std::string>();
  const auto& policy = context.exec_policy;

  std::uint64_t timeout = policy ? policy->timeout_secs : 30;
  if (auto given = non_negative_member(input, "timeout_seconds")) timeout = *given;
  timeout = std::min(timeout, kShellExecMaxTimeoutSecs);

  // The dispatcher runs these gates too; running them here keeps the handler safe on its own.
  // Under a full policy they refuse nothing and only log the policy's warning, which the
  // dispatcher has written for this command already.
  const bool full = policy && policy->mode == types::ExecSecurityMode::Full;
  if (auto refusal = full ? std::nullopt : check_program_gates("shell_exec", command, policy)) {
    return std::unexpected(*refusal);
  }
  const bool direct = !policy || policy->mode == types::ExecSecurityMode::Allowlist;
  if (auto refusal = check_background_syntax(command, direct)) return std::unexpected(*refusal);

  ShellGuardRequest guard = shell_guard_request(context, command, direct);
  if (auto refusal = apply_shell_guards(guard)) return std::unexpected(*refusal);

  base::ChildOptions options;
  if (direct) {
    auto words = split_shell_words(command);
    if (!words) return std::unexpected(std::string(kUnmatchedQuotesMessage));
    if (words->empty()) return std::unexpected(std::string(kEmptyCommandMessage));
    options.program = words->front();
    options.args.assign(words->begin() + 1, words->end());
  } else {
    options.program = ::access("/bin/sh", X_OK) == 0 ? "/bin/sh" : "sh";
    options.args = {"-c", command};
  }
  if (context.workspace_root) options.working_directory = *context.workspace_root;
  options.environment = subprocess_base_env(context.env(), context.extra_env_names);
  options.environment["PYTHONIOENCODING"] = "utf-8";
  if (auto taken = preflight_port_check(command)) return std::unexpected(*taken);

  options.max_output_bytes = kOutputLimit + 8;
  options.max_line_length = 0;
  options.timeout = std::chrono::seconds(timeout);
  options.stop = context.stop;
  options.fence = tool_child_fence(context);
  ShellChildGuard registered(context.child_pids, context.agent_id);
  options.on_start = [&registered](int pid) { registered.register_shell_child(pid); };

  auto ran = base::run_child(options);
  if (!ran) return std::unexpected("Failed to execute command: " + ran.error().code.message());
  if (ran->timed_out)
    return std::unexpected("Command timed out after " + std::to_string(timeout) + "s");
  if (ran->stopped) return std::unexpected(std::string("Command stopped: the call was cancelled"));

  std::string out =
      capped_output_text(ran->stdout_text, ran->stdout_total_bytes, kOutputLimit, kTruncatedMarker);
  std::string err =
      capped_output_text(ran->stderr_text, ran->stderr_total_bytes, kOutputLimit, kTruncatedMarker);
  int code = ran->exit_code ? *ran->exit_code : 128 + ran->term_signal.value_or(0);
  if (code == 0 && out.empty()) {
    out =
        err.empty()
            ? "Exit code: 0 (success) but no output was captured on stdout or stderr.\nCommand: " +
                  command +
                  "\nHint: if this script prints results, redirect to a file and use file_read, "
                  "or use script_run for long-running / structured jobs instead of shell_exec."
            : "Exit code: 0 (success) but stdout was empty.\nCommand: " + command +
                  "\nSTDERR had output — see below.";
  }
  return "Exit code: " + std::to_string(code) + "\n\nSTDOUT:\n" + out + "\nSTDERR:\n" + err;
}

}  // namespace velmiros::runtime::tools
