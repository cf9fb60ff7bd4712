// The webhook text check.
#include "velmiros/types/events/webhook.hpp"

#include <fmt/format.h>

#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

std::expected<void, WebhookTextError> validate_webhook_text(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(WebhookTextError{WebhookTextErrorKind::Empty, "text must not be empty"});
  }
  if (text.size() > kMaxWebhookTextBytes) {
    return std::unexpected(
        WebhookTextError{WebhookTextErrorKind::TooLong,
                         fmt::format("text exceeds maximum length of {} chars (got {})",
                                     kMaxWebhookTextBytes, text.size())});
  }
  for (std::size_t offset = 0; offset < text.size();) {
    Utf8Char c = text::decode_utf8(text, offset);
    char32_t cp = c.code_point;
    if (c.valid && ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp <= 0x9F))) {
      return std::unexpected(WebhookTextError{
          WebhookTextErrorKind::ControlCharacter,
          fmt::format("text contains forbidden control character U+{:04X} at byte offset {}",
                      static_cast<std::uint32_t>(cp), offset)});
    }
    offset += c.length;
  }
  return {};
}

VELMIROS_RECORD_CODEC_DEFINITION(AgentHookPayload)

}  // namespace velmiros::types
