// The fixed texts an agent turn stores and sends.
#include "velmiros/runtime/loop/turn_texts.hpp"

#include <fmt/format.h>

namespace velmiros::runtime::turn_texts {

std::string step_limit_reply(std::uint32_t max_iterations) {
  return fmt::format(
      "I reached my step limit ({} steps) and could not complete the task in one go. If I got "
      "stuck in a loop, try `/reset` to clear the session and rephrase your request. If the task "
      "genuinely needs more steps, increase `max_iterations` under `[autonomous]` in agent.toml.",
      max_iterations);
}

std::string approval_denied_notice(std::size_t denied) {
  return fmt::format(
      "[System: {} tool call(s) were denied by approval policy. Do NOT retry denied tools. "
      "Explain to the user what you wanted to do and that it requires their approval.]",
      denied);
}

std::string tool_timed_out(std::string_view tool, std::uint64_t seconds) {
  return fmt::format("Tool '{}' timed out after {}s.", tool, seconds);
}

std::string blocked_tools_reply(const std::optional<std::string>& tool,
                                const std::optional<std::string>& summary, std::uint32_t count) {
  if (!tool || !summary) return std::string(kBlockedToolsFixed);
  return fmt::format(
      "I stopped retrying after my tool calls were blocked by the loop guard for {} consecutive "
      "iterations. The last underlying error was from `{}`: {}\n\nLikely root cause: fix the "
      "underlying issue (e.g. an empty / missing file, a missing API key, an unregistered "
      "adapter, or a misnamed verb) before retrying. Use `/reset` to clear the session if you "
      "want to start fresh.",
      count, *tool, *summary);
}

std::string btw_message(std::string_view text) {
  return fmt::format("[btw] {}", text);
}

std::string redirect_message(std::string_view text) {
  return fmt::format(
      "[REDIRECT] STOP your current plan immediately. Do not continue previous steps. New "
      "directive from user: {}",
      text);
}

std::string memory_text(std::string_view user_message, std::string_view response) {
  // Joined in one buffer of its size: made every turn, with both texts whole.
  constexpr std::string_view kAsked = "User asked: ";
  constexpr std::string_view kResponded = "\nI responded: ";
  std::string text;
  text.reserve(kAsked.size() + user_message.size() + kResponded.size() + response.size());
  text.append(kAsked).append(user_message).append(kResponded).append(response);
  return text;
}

std::string hook_blocked(std::string_view tool, std::string_view reason) {
  return fmt::format("Hook blocked tool '{}': {}", tool, reason);
}

std::string tool_stopped(std::string_view tool) {
  return fmt::format("Tool '{}' was stopped: the turn was stopped before it finished.", tool);
}

}  // namespace velmiros::runtime::turn_texts
