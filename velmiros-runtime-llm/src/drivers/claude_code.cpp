// The Claude Code driver: the command line, the run of the program, its JSON answer and its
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

const base::Logger& logger() {
  static const base::Logger log{"velmiros_runtime::drivers::claude_code"};
  return log;
}

constexpr std::string_view kStartFailure = "Claude Code CLI not found or failed to start (";
constexpr std::string_view kInstallHint =
    "). Install: npm install -g @anthropic-ai/claude-code && claude auth";
constexpr std::string_view kSkipWarning =
    "Claude Code driver: --dangerously-skip-permissions enabled. The CLI will not prompt for tool "
    "approvals. VelmirOS's own capability/RBAC system enforces access control.";

std::vector<std::string> command_line(const CompletionRequest& request, bool skip_permissions,
                                      CliAnswerForm form) {
  // "-p" without a prompt argument: the program reads the conversation from standard input,
  // where no other user of the machine can read it (a command line is public).
  std::vector<std::string> args = {"-p"};
  add_answer_form(args, form);
  if (request.system) {
    args.emplace_back("--system-prompt");
    args.push_back(*request.system);
  }
  if (skip_permissions) args.emplace_back("--dangerously-skip-permissions");
  args.emplace_back("--model");
  args.push_back(normalize_claude_model(request.model));
  return args;
}

CliRun prepare(const std::string& cli_path, const CompletionRequest& request, bool skip_permissions,
               CliAnswerForm form, std::chrono::seconds timeout) {
  CliRun run;
  run.program = cli_path;
  run.args = command_line(request, skip_permissions, form);
  run.environment = cli_child_env(base::process_env(), "CLAUDE_");
  if (auto profile = base::process_env().get("USERPROFILE");
      profile && text::is_valid_utf8(*profile)) {
    run.environment.insert_or_assign("HOME", *profile);
  }
  run.stdin_text = build_cli_prompt(request, CliAgent::Claude);
  run.timeout = timeout;
  return run;
}

LlmError exit_failure(const CliOutcome& outcome, const std::string& model) {
  const std::string err = trimmed_cli_output(outcome.stderr_text);
  const std::string detail = err.empty() ? trimmed_cli_output(outcome.stdout_text) : err;
  logger().warn("Claude Code CLI exited with error",
                {{"exit_code", outcome.exit_code}, {"model", model}, {"stderr", detail}});
  // The program's own output is all that says why it failed: its words are searched.
  auto names = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
      if (detail.find(word) != std::string::npos) return true;
    }
    return false;
  };
  std::string message;
  if (names({"not authenticated", "auth", "login", "credentials"})) {
    message = "Claude Code CLI is not authenticated. Run: claude auth\nDetail: " + detail;
  } else if (names({"permission", "--dangerously-skip-permissions"})) {
    message =
        "Claude Code CLI requires permissions acceptance. Run: claude "
        "--dangerously-skip-permissions (once to accept)\nDetail: " +
        detail;
  } else {
    message =
        "Claude Code CLI exited with code " + std::to_string(outcome.exit_code) + ": " + detail;
  }
  return LlmError::api(exit_status_bits(outcome.exit_code), std::move(message));
}

bool is_text_event(std::string_view type) {
  return type == "text" || type == "content" || type == "assistant" ||
         type == "content_block_delta";
}

void read_line(CliStreamReading& reading, std::string_view line) {
  auto event =
      reading.event_of(line, &read_claude_stream_event, logger(), "Non-JSON line from Claude CLI");
  if (!event) return;
  if (is_text_event(event->type)) {
    std::string delta = event->content.value_or("");
    if (delta.empty() && event->message) {
      for (const auto& block : event->message->content) {
        if (block.type == "text") delta += block.text;
      }
    }
    if (!delta.empty()) reading.add(std::move(delta));
    return;
  }
  reading.take_event(*event);
}

}  // namespace

ClaudeCodeDriver::ClaudeCodeDriver(std::optional<std::string> cli_path, bool skip_permissions,
                                   std::chrono::seconds timeout)
    : cli_path_(cli_path && !cli_path->empty() ? *cli_path : "claude"),
      skip_permissions_(skip_permissions),
      timeout_(timeout) {
  if (skip_permissions_) logger().warn(kSkipWarning);
}

std::expected<CompletionResponse, LlmError> ClaudeCodeDriver::complete(
    const CompletionRequest& request) const {
  CliRun run = prepare(cli_path_, request, skip_permissions_, CliAnswerForm::Whole, timeout_);
  logger().debug("Spawning Claude Code CLI",
                 {{"cli", cli_path_}, {"skip_permissions", skip_permissions_}});
  run.on_start = [&](int pid) {
    logger().debug("Claude Code CLI subprocess started", {{"pid", pid}, {"model", request.model}});
  };
  auto outcome = run_cli(run);
  if (!outcome) {
    return std::unexpected(LlmError::http(
        std::string(kStartFailure) + outcome.error().code.message() + std::string(kInstallHint)));
  }
  if (outcome->timed_out) {
    logger().warn("Claude Code CLI subprocess timed out, killing process",
                  {{"timeout_secs", timeout_.count()}, {"model", request.model}});
    return std::unexpected(LlmError::http("Claude Code CLI subprocess timed out after " +
                                          std::to_string(timeout_.count()) +
                                          "s \u2014 process killed"));
  }
  if (outcome->exit_code != 0) return std::unexpected(exit_failure(*outcome, request.model));
  logger().info("Claude Code CLI subprocess completed successfully", {{"model", request.model}});
  return cli_whole_response(outcome->stdout_text, &read_claude_json_output);
}

std::expected<CompletionResponse, LlmError> ClaudeCodeDriver::stream(
    const CompletionRequest& request, StreamEventSender events) const {
  CliRun run = prepare(cli_path_, request, skip_permissions_, CliAnswerForm::Streamed, timeout_);
  logger().debug("Spawning Claude Code CLI (streaming)", {{"cli", cli_path_}});
  const std::string stream_model = request.model + "-stream";
  CliStreamReading reading{{}, {}, events};
  run.on_line = [&](std::string_view line) { read_line(reading, line); };
  run.on_start = [&](int pid) {
    logger().debug("Claude Code CLI streaming subprocess started",
                   {{"pid", pid}, {"model", stream_model}});
  };
  auto outcome = run_cli(run);
  if (!outcome) {
    return std::unexpected(LlmError::http(
        std::string(kStartFailure) + outcome.error().code.message() + std::string(kInstallHint)));
  }
  if (outcome->timed_out) {
    logger().warn("Claude Code CLI streaming subprocess timed out, killing process",
                  {{"timeout_secs", timeout_.count()}, {"model", stream_model}});
    return std::unexpected(LlmError::http("Claude Code CLI streaming subprocess timed out after " +
                                          std::to_string(timeout_.count()) +
                                          "s \u2014 process killed"));
  }
  if (outcome->exit_code != 0) {
    const std::string err = trimmed_cli_output(outcome->stderr_text);
    logger().warn("Claude Code CLI streaming subprocess exited with error",
                  {{"exit_code", outcome->exit_code}, {"model", stream_model}, {"stderr", err}});
    return std::unexpected(LlmError::api(exit_status_bits(outcome->exit_code),
                                         "Claude Code CLI streaming exited with code " +
                                             std::to_string(outcome->exit_code) + ": " +
                                             (err.empty() ? std::string("no stderr") : err)));
  }
  return reading.finish();
}

}  // namespace velmiros::runtime
