// The routines the two command-line coding-agent drivers share.
#include "velmiros/runtime/drivers/cli_driver_support.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "velmiros/base/process/child_drain.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/child_process/home_fence.hpp"
#include "velmiros/runtime/drivers/text_vitals.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/home_dir.hpp"

namespace velmiros::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// What the daemon keeps of one run's output; past it the stream is read and dropped, so a
// program that floods its output cannot grow the daemon without bound.
constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;

std::string_view role_label(types::Role role) {
  switch (role) {
    case types::Role::system:
      return "System";
    case types::Role::user:
      return "User";
    case types::Role::assistant:
      return "Assistant";
  }
  return "User";
}

std::string content_text(const types::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(content)) {
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value)) out += text->text;
  }
  return out;
}

// The line as a streaming caller gets it: without its "\n" and one "\r" before it. A line that
// is not UTF-8 ends the reading, as the end of the output would.
void hand_line(std::string_view line, bool& ended, const CliRun& run) {
  if (ended) return;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!text::is_valid_utf8(line)) {
    ended = true;
    return;
  }
  run.on_line(line);
}

void keep_bytes(std::string& kept, std::string_view bytes) {
  const std::size_t room = kMaxKeptBytes - std::min(kMaxKeptBytes, kept.size());
  kept.append(bytes.substr(0, room));
}

}  // namespace

std::string build_cli_prompt(const CompletionRequest& request, CliAgent agent) {
  std::vector<std::string> parts;
  if (agent == CliAgent::Qwen && request.system) parts.push_back("[System]\n" + *request.system);
  for (const auto& message : request.messages) {
    std::string text = content_text(message.content);
    if (text.empty()) continue;
    parts.push_back("[" + std::string(role_label(message.role)) + "]\n" + text);
  }
  std::string prompt;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) prompt += "\n\n";
    prompt += parts[i];
  }
  return prompt;
}

std::string normalize_claude_model(std::string_view model) {
  constexpr std::string_view kPrefix = "claude-code/";
  if (model.starts_with(kPrefix)) model.remove_prefix(kPrefix.size());
  return std::string(model);
}

std::string normalize_qwen_model(std::string_view model) {
  constexpr std::string_view kPrefix = "qwen-code/";
  if (model.starts_with(kPrefix)) model.remove_prefix(kPrefix.size());
  if (model == "qwq" || model == "qwq-32b") return "qwq-32b";
  if (model == "coder" || model == "qwen3-coder") return "qwen3-coder";
  if (model == "coder-plus" || model == "qwen-coder-plus") return "qwen-coder-plus";
  return std::string(model);
}

namespace {

// A coding agent runs commands of its own choosing, so its program is fenced as a tool's child
// is: the protected entries of the home the daemon runs on are closed to it.
std::optional<base::ChildFence> cli_child_fence() {
  const base::EnvMap& env = base::process_env();
  auto home = types::velmiros_home_dir(
      types::HomeEnvironment{env.get("VELMIROS_HOME"), env.get("MARLQUIN_HOME"), env.get("HOME")});
  if (!home || home->empty()) return std::nullopt;
  return tools::home_child_fence(*home, std::nullopt);
}

}  // namespace

std::expected<CliOutcome, base::IoError> run_cli(const CliRun& run) {
  base::SpawnOptions options;
  options.program = run.program;
  options.args = run.args;
  options.environment = run.environment;
  options.stdin_from_null = run.stdin_text.empty();
  options.fence = cli_child_fence();
  auto spawned = base::RunningChild::spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  base::RunningChild& child = **spawned;
  CliOutcome outcome;
  outcome.pid = child.pid();
  if (run.on_start) run.on_start(outcome.pid);
  const auto deadline = Clock::now() + run.timeout;
  auto end_at_limit = [&] {
    child.end_group(std::chrono::milliseconds(0));
    outcome.timed_out = true;
    return outcome;
  };
  if (!run.stdin_text.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto written = child.write_stdin(run.stdin_text, left);
    // A program that ends without reading its input is judged by its exit, not by the write.
    if (!written && written.error().code == std::errc::timed_out) return end_at_limit();
    child.close_stdin();
  }

  bool lines_ended = false;
  base::LineSplitter lines(
      [&](std::string_view line, bool cut) {
        if (!cut) hand_line(line, lines_ended, run);
      },
      kMaxKeptBytes);
  const base::DrainSinks sinks{
      .on_stdout =
          [&](std::string_view bytes) {
            if (run.on_line) {
              lines.feed(bytes);
            } else {
              keep_bytes(outcome.stdout_text, bytes);
            }
          },
      .on_stderr = [&](std::string_view bytes) { keep_bytes(outcome.stderr_text, bytes); },
      .on_stdout_error = {}};
  if (base::drain_child_output(child, deadline, sinks) != base::DrainEnd::Finished) {
    return end_at_limit();
  }
  if (run.on_line) lines.finish();
  outcome.exit_code = child.exit_code().value_or(-1);
  return outcome;
}

CompletionResponse cli_response(std::string text, std::uint64_t input_tokens,
                                std::uint64_t output_tokens) {
  CompletionResponse response;
  response.content.push_back({types::ContentBlock::Text{std::move(text), std::nullopt}});
  response.stop_reason = StopReason::EndTurn;
  response.usage.input_tokens = input_tokens;
  response.usage.output_tokens = output_tokens;
  response.vitals = response_text_vitals(response.content, 0);
  return response;
}

std::uint16_t exit_status_bits(int exit_code) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(exit_code) & 0xFFFFu);
}

}  // namespace velmiros::runtime
