// The bodies of the two webhook routes: the agent hook payload of POST /hooks/agent, and the
// check of the text that POST /hooks/wake publishes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// Asks an agent to take a message, with an optional delivery of the reply to a channel.
struct AgentHookPayload {
  std::string message;
  std::optional<std::string> agent;
  bool deliver = false;
  std::optional<std::string> channel;
  std::optional<std::string> model;
  std::uint64_t timeout_secs = 120;

  bool operator==(const AgentHookPayload&) const = default;
};
VELMIROS_RECORD(AgentHookPayload, message, agent, deliver, channel, model, timeout_secs)
VELMIROS_RECORD_CODEC(AgentHookPayload)
inline RecordRules velmiros_record_rules(const AgentHookPayload*) {
  return {.required = {"message"}};
}

inline constexpr std::size_t kMaxWebhookTextBytes = 4096;

// Why a webhook text was refused: it is empty, longer than kMaxWebhookTextBytes, or holds a
// control character other than line feed (U+0000 to U+001F, U+007F to U+009F).
enum class WebhookTextErrorKind { Empty, TooLong, ControlCharacter };

struct WebhookTextError {
  WebhookTextErrorKind kind = WebhookTextErrorKind::Empty;
  std::string message;  // the text a caller answers

  const std::string& text() const { return message; }
  bool operator==(const WebhookTextError&) const = default;
};

// Refuses an empty text, one longer than 4096 bytes, and one holding a control character other
// than line feed, each with its kind and message.
std::expected<void, WebhookTextError> validate_webhook_text(std::string_view text);

}  // namespace velmiros::types
