// The host strip of the conversation tool gate.
#include "velmiros/runtime/hardening/host_tool_gate.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Decides whether a turn should go without tools because it is mere conversation.
// should_suppress_tools_for_turn checks the manifest and environment switches, builds a role and
// text transcript, and leaves the verdict to the is_conversational test passed in. Positive
// verdicts are counted here for the whole process; relaxed atomics suffice because the count
// orders no other data. The remaining functions gather the inputs for such a decision from the
// manifest and the session.
std::atomic<std::uint64_t> strips{0};

bool on_switch(const EnvLookup& env, std::string_view name) {
  const auto value = env(name);
  return value && base::is_switch_on(*value);
}

}  // namespace

// Three outcomes: a missing or non-boolean entry gives nullopt, so the test can tell "not set"
// from an explicit false.
std::optional<bool> suppress_tools_for_turn_flag(const types::AgentManifest& manifest) {
  const auto it = manifest.metadata.find("suppress_tools_for_turn");
  if (it == manifest.metadata.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

// Only the string "off", in any letter case, counts; a boolean false does not.
bool conversation_tool_gate_off(const types::AgentManifest& manifest) {
  const auto it = manifest.metadata.find("conversation_tool_gate");
  return it != manifest.metadata.end() && it->second.is_string() &&
         text::iequals_ascii(it->second.get_ref<const std::string&>(), "off");
}

// Needs its variable switched on, whereas the strip below is active until its variable disables
// it. The manifest's "off" overrides both.
bool host_conversation_tool_gate_enabled(const types::AgentManifest& manifest,
                                         const EnvLookup& env) {
  return !conversation_tool_gate_off(manifest) &&
         on_switch(env, "VELMIR_HOST_CONVERSATION_TOOL_GATE");
}

bool host_conversation_tool_strip_enabled(const types::AgentManifest& manifest,
                                          const EnvLookup& env) {
  return !conversation_tool_gate_off(manifest) &&
         !on_switch(env, "VELMIR_DISABLE_HOST_CONVERSATION_TOOL_STRIP");
}

std::optional<std::string> previous_user_message_text(const memory::Session& session) {
  bool passed_latest = false;
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != types::Role::user) continue;
    // The newest user message is passed over even if it is blank. After it, blank ones are
    // skipped: with user texts "a", "" and "b", the result is "a".
    if (!passed_latest) {
      passed_latest = true;
      continue;
    }
    auto text = tool_uses_as_text(it->content);
    if (!text::trim_white_space(text).empty()) return text;
  }
  return std::nullopt;
}

ToolGateContext tool_gate_context(const memory::Session& session) {
  return ToolGateContext{.last_tool_activity_unix_ms = session.last_tool_activity_unix_ms,
                         .last_user_text = last_user_message_text(session.messages),
                         .last_turn_used_tools = last_turn_used_tools(session.messages)};
}

RoleTextTranscript build_chat_messages(const std::vector<types::Message>& messages,
                                       std::string_view system_prompt) {
  RoleTextTranscript transcript;
  if (!system_prompt.empty()) transcript.emplace_back("system", std::string(system_prompt));
  for (const auto& message : messages) {
    std::string text = tool_uses_as_text(message.content);
    // Messages without text get no entry, but text made of white space does.
    if (text.empty()) continue;
    transcript.emplace_back(std::string(types::role_wire_name(message.role)), std::move(text));
  }
  return transcript;
}

// Yields the end of the whole transcript, back to the second-last user message with text. For
// user, assistant, user, assistant, user it returns the last three entries, without the system
// prompt.
RoleTextTranscript build_chat_messages_tail(const std::vector<types::Message>& messages,
                                            std::string_view system_prompt) {
  // Walked from the end; the messages without text are no entries, as in the whole transcript.
  RoleTextTranscript tail;
  // Room for the usual tail, the last two user messages and an answer between them (and the
  // system entry), made at once rather than grown entry by entry.
  tail.reserve(4);
  int users = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && users < 2; ++it) {
    std::string text = tool_uses_as_text(it->content);
    if (text.empty()) continue;
    // Counted after the empty-text test, so a user message without text does not use up one of the
    // two.
    if (it->role == types::Role::user) ++users;
    tail.emplace_back(std::string(types::role_wire_name(it->role)), std::move(text));
  }
  // The system entry comes before every message entry: it is in the tail only when the tail
  // is the whole transcript.
  if (users < 2 && !system_prompt.empty()) tail.emplace_back("system", std::string(system_prompt));
  // Entries were added newest first; reversing restores the order and puts the system entry, added
  // last, at the front.
  std::ranges::reverse(tail);
  return tail;
}

bool should_suppress_tools_for_turn(const types::AgentManifest& manifest,
                                    const std::vector<types::Message>& messages,
                                    std::string_view system_prompt,
                                    std::optional<std::int64_t> last_tool_activity_unix_ms,
                                    bool last_turn_used_tools,
                                    const ConversationalTest& is_conversational,
                                    const EnvLookup& env, TranscriptReach reach) {
  // Tested first, so a disabled strip costs no transcript and no call to the test.
  if (!host_conversation_tool_strip_enabled(manifest, env)) return false;
  const bool result = is_conversational(
      reach == TranscriptReach::Whole ? build_chat_messages(messages, system_prompt)
                                      : build_chat_messages_tail(messages, system_prompt),
      suppress_tools_for_turn_flag(manifest), last_tool_activity_unix_ms, last_turn_used_tools);
  // Only positive verdicts are counted, and the function itself removes no tools.
  if (result) strips.fetch_add(1, std::memory_order_relaxed);
  return result;
}

std::uint64_t host_conversation_tool_strips_total() {
  return strips.load(std::memory_order_relaxed);
}

}  // namespace velmiros::runtime
