// The Qwen Code driver: the command line, the run of the program, its JSON answer and its
// stream of JSON lines.
#include <string>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/cli_driver_support.hpp"
#include "velmiros/runtime/drivers/cli_output.hpp"
#include "velmiros/runtime/drivers/coding_agent_drivers.hpp"
#include "velmiros/runtime/drivers/coding_agent_records.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Runs a command-line program as a child process for one completion and turns its output into a
// CompletionResponse or an LlmError. Both entry points build their CliRun through prepare and
// differ in the answer form: complete parses the whole standard output after the exit, while
// stream passes lines to a CliStreamReading through a callback during the run. After run_cli
// returns, both check in the same order: failure to start, timeout, exit code, and then the answer
// itself. The path, permission flag and timeout are set at construction and only read by these
// const methods.
const base::Logger& logger() {
  static const base::Logger log{"velmiros_runtime::drivers::qwen_code"};
  return log;
}

// This text and the install hint enclose the system's message for the error code, giving for
// example "... failed to start (No such file or directory). Install: ...".
constexpr std::string_view kStartFailure = "Qwen Code CLI not found or failed to start (";
constexpr std::string_view kInstallHint =
    "). Install: npm install -g @qwen-code/qwen-code && qwen auth";
constexpr std::string_view kSkipWarning =
    "Qwen Code driver: --yolo enabled. The CLI will not prompt for tool approvals. VelmirOS's "
    "own capability/RBAC system enforces access control.";

std::vector<std::string> command_line(const CompletionRequest& request, bool skip_permissions,
                                      CliAnswerForm form) {
  // An empty "-p": the program takes the conversation from standard input, where no other user
  // of the machine can read it (a command line is public).
  std::vector<std::string> args = {"-p", ""};
  add_answer_form(args, form);
  if (skip_permissions) args.emplace_back("--yolo");
  args.emplace_back("--model");
  // Only the command line gets the normalized name; the timeout log keeps the name as the request
  // gave it.
  args.push_back(normalize_qwen_model(request.model));
  return args;
}

CliRun prepare(const std::string& cli_path, const CompletionRequest& request, bool skip_permissions,
               CliAnswerForm form, std::chrono::seconds timeout) {
  CliRun run;
  run.program = cli_path;
  run.args = command_line(request, skip_permissions, form);
  run.environment = cli_child_env(base::process_env(), "QWEN_");
  // The conversation travels here because command_line leaves "-p" empty; without this text the
  // program would have nothing to answer.
  run.stdin_text = build_cli_prompt(request, CliAgent::Qwen);
  run.timeout = timeout;
  return run;
}

LlmError start_failure(const base::IoError& error) {
  return LlmError::http(std::string(kStartFailure) + error.code.message() +
                        std::string(kInstallHint));
}

// Logs and builds the error only: run_cli has already returned with timed_out set when this is
// called.
LlmError timed_out(std::chrono::seconds timeout, const std::string& model) {
  logger().warn("Qwen Code CLI subprocess timed out, killing process",
                {{"timeout_secs", timeout.count()}, {"model", model}});
  return LlmError::http("Qwen Code CLI subprocess timed out after " +
                        std::to_string(timeout.count()) + "s \u2014 process killed");
}

LlmError exit_failure(const CliOutcome& outcome) {
  const std::string err = trimmed_cli_output(outcome.stderr_text);
  // Standard output stands in when standard error is blank after trimming, so a program that
  // reports its failure there still yields a detail.
  const std::string detail = err.empty() ? trimmed_cli_output(outcome.stdout_text) : err;
  // The program's own output is all that says why it failed: its words are searched.
  for (std::string_view word : {"not authenticated", "auth", "login", "credentials"}) {
    // A match may lie inside a longer word: "unauthorized" contains "auth" and gives the sign-in
    // message instead of the general exit error below.
    if (detail.find(word) != std::string::npos) {
      return LlmError::api(exit_status_bits(outcome.exit_code),
                           "Qwen Code CLI is not authenticated. Run: qwen auth\nDetail: " + detail);
    }
  }
  return LlmError::api(
      exit_status_bits(outcome.exit_code),
      "Qwen Code CLI exited with code " + std::to_string(outcome.exit_code) + ": " + detail);
}

// A line that yields no event is passed over, and reading goes on with the next one.
void read_line(CliStreamReading& reading, std::string_view line) {
  auto event =
      reading.event_of(line, &read_qwen_stream_event, logger(), "Non-JSON line from Qwen CLI");
  if (event) reading.take_event(*event);
}

}  // namespace

// A missing path and an empty one both fall back to the bare name "qwen". The permission warning
// is logged once per constructed driver, not per request.
QwenCodeDriver::QwenCodeDriver(std::optional<std::string> cli_path, bool skip_permissions,
                               std::chrono::seconds timeout)
    : cli_path_(cli_path && !cli_path->empty() ? *cli_path : "qwen"),
      skip_permissions_(skip_permissions),
      timeout_(timeout) {
  if (skip_permissions_) logger().warn(kSkipWarning);
}

std::expected<CompletionResponse, LlmError> QwenCodeDriver::complete(
    const CompletionRequest& request) const {
  CliRun run = prepare(cli_path_, request, skip_permissions_, CliAnswerForm::Whole, timeout_);
  logger().debug("Spawning Qwen Code CLI",
                 {{"cli", cli_path_}, {"skip_permissions", skip_permissions_}});
  auto outcome = run_cli(run);
  if (!outcome) return std::unexpected(start_failure(outcome.error()));
  // The timeout is tested before the exit code, so a run that was cut off is reported as a timeout
  // and not as a program failure.
  if (outcome->timed_out) return std::unexpected(timed_out(timeout_, request.model));
  if (outcome->exit_code != 0) return std::unexpected(exit_failure(*outcome));
  return cli_whole_response(outcome->stdout_text, &read_qwen_json_output);
}

std::expected<CompletionResponse, LlmError> QwenCodeDriver::stream(const CompletionRequest& request,
                                                                   StreamEventSender events) const {
  CliRun run = prepare(cli_path_, request, skip_permissions_, CliAnswerForm::Streamed, timeout_);
  logger().debug("Spawning Qwen Code CLI (streaming)",
                 {{"cli", cli_path_}, {"skip_permissions", skip_permissions_}});
  // Declared before the run because the callback below holds a reference to it; it must stay alive
  // until run_cli returns.
  CliStreamReading reading{{}, {}, events};
  run.on_line = [&](std::string_view line) { read_line(reading, line); };
  auto outcome = run_cli(run);
  if (!outcome) return std::unexpected(start_failure(outcome.error()));
  if (outcome->timed_out) return std::unexpected(timed_out(timeout_, request.model));
  if (outcome->exit_code != 0) {
    // A program that failed has not answered, whatever it printed before it failed.
    logger().warn("Qwen CLI exited with error", {{"code", outcome->exit_code}});
    const std::string err = trimmed_cli_output(outcome->stderr_text);
    // Unlike exit_failure, this takes its detail from standard error alone and does not search it
    // for sign-in words.
    return std::unexpected(LlmError::api(exit_status_bits(outcome->exit_code),
                                         "Qwen Code CLI streaming exited with code " +
                                             std::to_string(outcome->exit_code) + ": " +
                                             (err.empty() ? std::string("no stderr") : err)));
  }
  return reading.finish();
}

}  // namespace velmiros::runtime
