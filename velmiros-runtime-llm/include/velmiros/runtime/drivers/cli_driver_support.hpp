// What the two command-line coding-agent drivers share: the conversation as one prompt text,
// the model names they pass, the run of a child under the time limit and its answer; the
// environment of their children and the check whether a program is installed or signed in come
// with it from the programs' own header.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/io_error.hpp"
#include "velmiros/runtime/child_process/cli_programs.hpp"
#include "velmiros/runtime/llm/completion.hpp"

namespace velmiros::runtime {

// Which of the twins a shared routine serves.
enum class CliAgent { Claude, Qwen };

// The parts "[User]\n<text>", "[Assistant]\n<text>" of the messages that have text, joined by a
// blank line; the Qwen variant puts "[System]\n<system prompt>" first when the request has one.
std::string build_cli_prompt(const CompletionRequest& request, CliAgent agent);

// Without "claude-code/"; other names unchanged.
std::string normalize_claude_model(std::string_view model);
// Without "qwen-code/", with "qwq", "coder" and "coder-plus" expanded.
std::string normalize_qwen_model(std::string_view model);

// One run of a coding agent. The conversation goes on standard input, never on the command line.
struct CliRun {
  std::string program;
  std::vector<std::string> args;
  base::EnvMap::Values environment;
  std::string stdin_text;
  std::chrono::seconds timeout{300};
  // Streaming: each line of standard output as it arrives, its "\n" and one "\r" before it
  // removed; the reading ends at the first line that is not UTF-8. Unset: the output is kept.
  std::function<void(std::string_view line)> on_line;
  std::function<void(int pid)> on_start;  // right after the start
};

struct CliOutcome {
  std::string stdout_text;  // when no on_line was given
  std::string stderr_text;
  int exit_code = 0;
  bool timed_out = false;  // the child's tree was ended at the time limit
  int pid = 0;
};

// Starts the program (an error: it could not be started), writes the input, reads both
// streams together until the child exits or the time limit ends its whole tree.
std::expected<CliOutcome, base::IoError> run_cli(const CliRun& run);

// One text block of the reply, EndTurn, the two token counts and the reply's vitals.
CompletionResponse cli_response(std::string text, std::uint64_t input_tokens,
                                std::uint64_t output_tokens);

// The low 16 bits of an exit code, the status of the Api error.
std::uint16_t exit_status_bits(int exit_code);

}  // namespace velmiros::runtime
