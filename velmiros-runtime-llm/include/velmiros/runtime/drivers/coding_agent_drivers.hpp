// The drivers that answer a completion by running a command-line coding agent once as a child
// process: the Claude Code program ("claude-code") and the Qwen Code program ("qwen-code"). The
// conversation goes to the program on standard input; its JSON answer, or its stream of JSON
// lines, comes back as the completion. Neither offers tools to the model.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "velmiros/runtime/llm/llm_driver.hpp"

namespace velmiros::runtime {

// How long one run may take before the program's whole tree is ended.
inline constexpr std::chrono::seconds kCodingAgentTimeout{300};

class ClaudeCodeDriver final : public LlmDriver {
 public:
  // "claude" when no path (or an empty one) is given. With skip_permissions the start-up
  // warning is logged and the program is told not to ask before it uses its own tools.
  ClaudeCodeDriver(std::optional<std::string> cli_path, bool skip_permissions,
                   std::chrono::seconds timeout = kCodingAgentTimeout);

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;

  const std::string& cli_path() const { return cli_path_; }

 private:
  std::string cli_path_;
  bool skip_permissions_;
  std::chrono::seconds timeout_;
};

class QwenCodeDriver final : public LlmDriver {
 public:
  // "qwen" when no path (or an empty one) is given.
  QwenCodeDriver(std::optional<std::string> cli_path, bool skip_permissions,
                 std::chrono::seconds timeout = kCodingAgentTimeout);

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;

  const std::string& cli_path() const { return cli_path_; }

 private:
  std::string cli_path_;
  bool skip_permissions_;
  std::chrono::seconds timeout_;
};

}  // namespace velmiros::runtime
