// Sorting a failed LLM call into a category from its text and HTTP status, and wording it for
// users and chat channels. The agent loop decides from the category whether to wait and retry,
// to try fallback models or to end the turn; the circuit breaker takes the billing flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime {

enum class LlmErrorCategory : std::uint8_t {
  RateLimit,
  Overloaded,
  Timeout,
  Billing,
  Auth,
  ContextOverflow,
  Format,
  ModelNotFound,
};

struct ClassifiedLlmError {
  std::optional<std::uint64_t> suggested_delay_ms;
  std::string sanitized_message;  // for users, at most 300 characters
  std::string raw_message;
  bool retryable = false;
  bool is_billing = false;
  LlmErrorCategory category = LlmErrorCategory::Format;

  friend bool operator==(const ClassifiedLlmError&, const ClassifiedLlmError&) = default;
};

ClassifiedLlmError classify_llm_error(std::string_view message,
                                      std::optional<std::uint16_t> status = std::nullopt);

// The record for a category known beforehand: flags from the category, the user text.
ClassifiedLlmError classified_llm_error(LlmErrorCategory category, std::string_view message,
                                        std::optional<std::uint64_t> suggested_delay_ms);

// "Rate limited: <detail>" or the category's sentence when the message has no detail.
std::string llm_error_user_text(LlmErrorCategory category, std::string_view message);

// The provider's own detail, with keys redacted and cut to 200 characters; empty when none.
std::string format_llm_error(std::string_view message);

// An HTML page or a proxy's error page instead of an API answer.
bool detect_error_page(std::string_view message);

// The wait a message asks for ("retry after 20s", "retry-after: 1500ms", "try again in 5"),
// in milliseconds.
std::optional<std::uint64_t> parse_retry_after(std::string_view message);

// The text cut to `max_chars` characters, the last three of them "..." when it was cut.
std::string sanitize_error_text(std::string_view text, std::size_t max_chars);

// The reply a chat channel sends when a turn failed with this error text.
std::string describe_llm_error_for_channel(std::string_view error_text);

}  // namespace velmiros::runtime
