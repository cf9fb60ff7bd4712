// Telling small talk ("thanks", "ok", a greeting) apart from a request for work, so that a
// conversational turn is answered without tools and kept off the planner; and the plain-text
// rendering of messages that the test, the host's tool gate and the claimed-action checks read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/agents/manifest_metadata.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::runtime {

// One item of a conversation as the classifier sees it: the texts of an entry the caller keeps
// for the call.
struct ChatItem {
  std::string_view role;  // "user", "assistant", "tool" ... (compared ignoring ASCII case)
  std::string_view content;
};

// From the manifest metadata `suppress_tools_for_turn`: false Never, true Always, else Auto.
enum class ConversationMode : std::uint8_t { Auto, Never, Always };
ConversationMode conversation_mode(const types::ManifestMetadata& metadata);

bool looks_like_work_request(std::string_view text);
bool is_thanks_message(std::string_view text);
bool is_short_followup(std::string_view text);
bool recent_exchange_used_tools(std::span<const ChatItem> items);

// Text as it stands; blocks joined by "\n": texts, "[tool_use NAME] INPUT" (compact JSON with
// sorted keys), tool-result contents and thinking; images and unknown blocks give nothing.
std::string tool_uses_as_text(const types::MessageContent& content);

// Tool use or results since the user message before the last one.
bool last_turn_used_tools(const std::vector<types::Message>& messages);
// The last user message as the gate renders it (tool results and tool uses included); none when
// there is none or it is blank.
std::optional<std::string> last_user_message_text(const std::vector<types::Message>& messages);

// The decision over a conversation. `now_unix_ms` is the current time.
bool is_conversational_message(std::span<const ChatItem> items, ConversationMode mode,
                               std::optional<std::int64_t> last_tool_activity_unix_ms,
                               bool last_turn_used_tools, std::int64_t now_unix_ms,
                               const EnvLookup& env);

// The current message after the previous user message (when there is one).
bool classify_turn_for_tool_gate(std::string_view user_message,
                                 const std::optional<std::string>& previous_user_text,
                                 const types::ManifestMetadata& metadata,
                                 std::optional<std::int64_t> last_tool_activity_unix_ms,
                                 bool last_turn_used_tools, std::int64_t now_unix_ms,
                                 const EnvLookup& env);

}  // namespace velmiros::runtime
