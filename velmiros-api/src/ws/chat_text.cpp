// Friendly texts for failed chat turns and the context usage report.
#include "velmiros/api/ws/chat_text.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/compaction/context_overflow.hpp"
#include "velmiros/runtime/llm/llm_error_classification.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/tools/tool.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace velmiros::api {

namespace {

using runtime::LlmErrorCategory;

// Turns kernel errors into sentences for the chat user and measures how full an agent's context
// is. friendly_error_message answers some error kinds with fixed sentences and has driver failures
// classified by their wording and by a status number found in it. For the report,
// agent_context_report gathers session, system prompt and tools, context_pressure_message
// estimates tokens from byte counts and picks the level, and format_context_report renders the
// result. The level and its wire name also go into a chat turn's summary frame, so a changed
// threshold shows there too.
constexpr std::string_view kOllamaCloudHost = "ollama.com";
constexpr std::string_view kOllamaCloudSearch = "https://ollama.com/search?c=cloud";
constexpr std::uint64_t kDefaultContextWindow = 200'000;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The status after the first marker that is followed by digits making a 16-bit number.
std::optional<std::uint16_t> embedded_status(std::string_view text) {
  // Markers are tried in list order, not by their place in the text, and just the first occurrence
  // of each counts. "API error (x) HTTP 429" gives 429: the first marker has no digits behind it,
  // "status: " is absent, and "HTTP " matches.
  for (std::string_view marker : {"API error (", "status: ", "HTTP ", "StatusCode("}) {
    auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    std::size_t i = at + marker.size();
    std::uint32_t value = 0;
    std::size_t digits = 0;
    bool too_big = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
      // The flag stays set once the limit is passed, because a long run of digits can wrap the
      // 32-bit value back into range.
      if (value > 65535) too_big = true;
      ++i;
      ++digits;
    }
    if (digits == 0 || too_big) continue;
    return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

// A driver failure carries the provider's own words, which are all there is to tell a rate
// limit from a full context or a missing model.
std::string driver_failure_sentence(std::string_view text) {
  const auto classified = runtime::classify_llm_error(text, embedded_status(text));
  switch (classified.category) {
    case LlmErrorCategory::RateLimit:
      if (classified.suggested_delay_ms) {
        // Whole seconds, rounded down but at least 1: 2500 ms reads as 2s, and 400 ms as 1s
        // instead of 0s.
        const std::uint64_t seconds =
            std::max<std::uint64_t>(*classified.suggested_delay_ms / 1000, 1);
        return "Rate limited. Wait ~" + std::to_string(seconds) + "s and try again.";
      }
      return "Rate limited. Wait a moment and try again.";
    case LlmErrorCategory::Billing:
      return "Billing issue. " + classified.sanitized_message;
    case LlmErrorCategory::ContextOverflow:
      return "Context is full. Try /compact or /new.";
    case LlmErrorCategory::Format:
      // Texts that mention the Claude command line or its login keep the raw message; other format
      // errors show the sanitized one.
      if (contains(text, "Claude Code CLI") || contains(text, "claude auth")) {
        return classified.raw_message;
      }
      return classified.sanitized_message;
    case LlmErrorCategory::ModelNotFound:
      // Must come before the local check below: "ollama.com" also contains "ollama", so the other
      // order would tell cloud users to pull a model.
      if (contains(text, kOllamaCloudHost)) {
        return "Model not found on Ollama Cloud. Check your OLLAMA_API_KEY and model id (GET "
               "/api/models). See " +
               std::string(kOllamaCloudSearch) + ".";
      }
      if (contains(text, "localhost:11434") || contains(text, "ollama")) {
        return "Model not found on Ollama. Run `ollama pull <model>` first (or `ollama signin` + "
               "a `*-cloud` model). Use /model to see options.";
      }
      return classified.sanitized_message + ". Use /model to see options.";
    case LlmErrorCategory::Overloaded:
    case LlmErrorCategory::Timeout:
    case LlmErrorCategory::Auth:
      return classified.sanitized_message;
  }
  return classified.sanitized_message;
}

}  // namespace

// The boot_failed flag outranks the stored kind: such an error is treated as Internal and takes
// the default branch, whatever error.kind holds. Kinds without a sentence of their own are worded
// as a Format error, with no status passed along.
std::string friendly_error_message(const kernel::KernelOpError& error) {
  const std::string text = error.text();
  const auto kind = error.boot_failed ? kernel::KernelErrorKind::Internal : error.error.kind;
  switch (kind) {
    case kernel::KernelErrorKind::AgentNotFound:
      return "Agent not found. It may have been stopped or deleted.";
    case kernel::KernelErrorKind::QuotaExceeded:
      return "Token quota exceeded. Try /compact or /new to free up space.";
    case kernel::KernelErrorKind::LlmDriver:
      return driver_failure_sentence(text);
    default:
      return runtime::classified_llm_error(LlmErrorCategory::Format, text, std::nullopt)
          .sanitized_message;
  }
}

ContextPressure context_pressure_level(double p) {
  // The bounds are exclusive, so exactly 85 is still High and exactly 50 is Low.
  if (p > 85) return ContextPressure::Critical;
  if (p > 70) return ContextPressure::High;
  if (p > 50) return ContextPressure::Medium;
  return ContextPressure::Low;
}

std::string_view context_pressure_name(ContextPressure level) {
  switch (level) {
    case ContextPressure::Critical:
      return "Critical";
    case ContextPressure::High:
      return "High";
    case ContextPressure::Medium:
      return "Medium";
    case ContextPressure::Low:
      break;
  }
  return "Low";
}

std::string_view context_pressure_wire(ContextPressure level) {
  switch (level) {
    case ContextPressure::Critical:
      return "critical";
    case ContextPressure::High:
      return "high";
    case ContextPressure::Medium:
      return "medium";
    case ContextPressure::Low:
      break;
  }
  return "low";
}

// Estimates the three shares separately, adds them up and rates the sum against the window. The
// token figures come from byte sizes, not from a tokenizer, which is why the printed breakdown
// marks them with "~".
ContextReport context_pressure_message(const std::vector<types::Message>& messages,
                                       const std::optional<std::string>& system_prompt,
                                       const std::vector<types::ToolDefinition>& tools,
                                       std::uint64_t context_window) {
  ContextReport report;
  report.message_tokens = vesk::compression::tokens_of_bytes(runtime::history_bytes(messages));
  report.system_prompt_tokens =
      system_prompt ? vesk::compression::tokens_of_bytes(system_prompt->size()) : 0;
  std::uint64_t tool_bytes = 0;
  for (const auto& tool : tools) {
    tool_bytes += tool.name.size() + tool.description.size();
    try {
      // dump() throws on text that is not valid UTF-8. The name and description were added before
      // the try, so that tool still counts with those bytes.
      tool_bytes += tool.input_schema.dump().size();
    } catch (const nlohmann::json::exception&) {
      // A schema that cannot be written only loses its share.
    }
  }
  report.tool_tokens = vesk::compression::tokens_of_bytes(tool_bytes);
  report.message_count = messages.size();
  report.used_tokens = report.message_tokens + report.system_prompt_tokens + report.tool_tokens;
  // A window of 0 becomes 1 to avoid dividing by zero; any usage then shows as 100%.
  report.context_window = context_window == 0 ? 1 : context_window;
  double p =
      static_cast<double>(report.used_tokens) / static_cast<double>(report.context_window) * 100.0;
  // Usage may exceed the window; the percentage stops at 100 while used_tokens keeps the real sum.
  p = std::min(p, 100.0);
  // The level is taken before rounding: 85.04 is Critical although the report then shows 85.0%.
  report.level = context_pressure_level(p);
  switch (report.level) {
    case ContextPressure::Critical:
      report.advice = "Context is nearly full! Use /compact or /new immediately.";
      break;
    case ContextPressure::High:
      report.advice = "Context is getting full. Use /compact to summarize older messages.";
      break;
    case ContextPressure::Medium:
      report.advice = "Consider using /compact if the conversation grows longer.";
      break;
    case ContextPressure::Low:
      report.advice = "Context usage is healthy.";
      break;
  }
  report.percentage = std::round(p * 10.0) / 10.0;
  return report;
}

std::string format_context_report(const ContextReport& report) {
  // One cell stands for 5%, rounded to the nearest: 62.5% gives 12.5 and so 13 full cells of 20.
  double cells = std::round(report.percentage / 100.0 * 20.0);
  // The clamp keeps the cell count within 0 to 20 before it is converted to int, also for a report
  // whose percentage was not capped.
  int full = cells < 0 ? 0 : static_cast<int>(std::min(cells, 20.0));
  std::string bar;
  for (int i = 0; i < 20; ++i) bar += i < full ? "\u2588" : "\u2591";
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f", report.percentage);
  std::string out = "**Context Usage:** " + bar + " " + percent + "% (" +
                    std::to_string(report.used_tokens) + " / " +
                    std::to_string(report.context_window) + " tokens)\n\n**Breakdown:**\n";
  out += "- System prompt: ~" + std::to_string(report.system_prompt_tokens) + " tokens\n";
  out += "- Messages (" + std::to_string(report.message_count) + "): ~" +
         std::to_string(report.message_tokens) + " tokens\n";
  out += "- Tool definitions: ~" + std::to_string(report.tool_tokens) + " tokens\n\n";
  out += "**Pressure:** " + std::string(context_pressure_name(report.level)) + "\n";
  out += "**Recommendation:** " + report.advice;
  return out;
}

// Fails when the agent is not registered or the session store returns an error. A session that is
// merely absent is no failure.
kernel::KernelResult<ContextReport> agent_context_report(kernel::Kernel& kernel,
                                                         const base::Uuid& agent) {
  auto entry = kernel.agents().registry().agent_entry_snapshot(agent);
  if (!entry) return std::unexpected(kernel::KernelError::agent_not_found(base::to_string(agent)));
  auto stored = kernel.memory()->sessions().get_session(entry->session_id);
  if (!stored) return std::unexpected(kernel::from_memory_error(stored.error()));
  // With nothing stored yet, a new session stands in, so the report still counts the system prompt
  // and the tools.
  memory::Session session =
      *stored ? std::move(**stored) : kernel::new_session(entry->session_id, agent);
  kernel::ToolSources sources;
  sources.builtins = runtime::available_tool_definitions();
  auto tools = kernel.agents().select_agent_tools(agent, std::move(sources));
  // A session that records no window size (0) is measured against the 200,000 default.
  const std::uint64_t window =
      session.context_window_tokens != 0 ? session.context_window_tokens : kDefaultContextWindow;
  return context_pressure_message(session.messages, entry->manifest.model.system_prompt, tools,
                                  window);
}

}  // namespace velmiros::api
