// Text work around a chat reply: the short text a chat user sees for a failed turn, and the
// context usage report of the `/context` command (an estimate without a tokenizer: four bytes
// count as one token).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel_error.hpp"

namespace velmiros::kernel {
class Kernel;
}  // namespace velmiros::kernel
namespace velmiros::types {
struct Message;
struct ToolDefinition;
}  // namespace velmiros::types

namespace velmiros::api {

// The failed turn's error as a short sentence for the chat, chosen by the error's kind: an agent
// that is gone, the token quota, a driver failure by its category (rate limit, context, model,
// ...); any other kind is told by its text.
std::string friendly_error_message(const kernel::KernelOpError& error);

enum class ContextPressure : std::uint8_t { Low, Medium, High, Critical };
// Strict thresholds 50, 70 and 85 percent.
ContextPressure context_pressure_level(double percent);
// "Low", "Medium", "High", "Critical".
std::string_view context_pressure_name(ContextPressure level);
// "low", "medium", "high", "critical".
std::string_view context_pressure_wire(ContextPressure level);

struct ContextReport {
  std::string advice;
  std::uint64_t used_tokens = 0;
  std::uint64_t context_window = 1;
  double percentage = 0.0;  // at most 100, one decimal
  std::uint64_t message_count = 0;
  std::uint64_t system_prompt_tokens = 0;
  std::uint64_t message_tokens = 0;
  std::uint64_t tool_tokens = 0;
  ContextPressure level = ContextPressure::Low;
};

ContextReport context_pressure_message(const std::vector<types::Message>& messages,
                                       const std::optional<std::string>& system_prompt,
                                       const std::vector<types::ToolDefinition>& tools,
                                       std::uint64_t context_window);
std::string format_context_report(const ContextReport& report);
// The agent's current session, system prompt and offered tools against its window (200,000
// tokens when the session recorded none); the kernel's error on failure.
kernel::KernelResult<ContextReport> agent_context_report(kernel::Kernel& kernel,
                                                         const base::Uuid& agent);

}  // namespace velmiros::api
