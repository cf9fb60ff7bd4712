// The host's conversation tool gate: whether a small-talk turn has every tool removed (the host
// strip), from the agent's flags, the environment switches and the session's conversation; and
// the transcripts of role and plain text that the gate's small-talk test reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::memory {
struct Session;
}

namespace velmiros::runtime {

// The metadata flag `suppress_tools_for_turn` when it is a JSON boolean.
std::optional<bool> suppress_tools_for_turn_flag(const types::AgentManifest& manifest);
// `conversation_tool_gate` is the string "off" in any ASCII case (not trimmed).
bool conversation_tool_gate_off(const types::AgentManifest& manifest);
bool host_conversation_tool_gate_enabled(const types::AgentManifest& manifest,
                                         const EnvLookup& env = process_env());
bool host_conversation_tool_strip_enabled(const types::AgentManifest& manifest,
                                          const EnvLookup& env = process_env());

// The user message before the latest one (the latest is passed over even when blank): the
// first of the earlier ones that is not blank, as the gate renders it.
std::optional<std::string> previous_user_message_text(const memory::Session& session);

// What the active-missions prompt block learns of the gate's view of a session.
struct ToolGateContext {
  std::optional<std::int64_t> last_tool_activity_unix_ms;
  std::optional<std::string> last_user_text;
  bool last_turn_used_tools = false;
  friend bool operator==(const ToolGateContext&, const ToolGateContext&) = default;
};
ToolGateContext tool_gate_context(const memory::Session& session);

using RoleTextTranscript = std::vector<std::pair<std::string, std::string>>;
// ("system", prompt) when the prompt is not empty, then (role, text) per message with text.
RoleTextTranscript build_chat_messages(const std::vector<types::Message>& messages,
                                       std::string_view system_prompt);
// The entries of that transcript from its second user entry from the end on (all of them when
// it has fewer), made without the text of the messages before them.
RoleTextTranscript build_chat_messages_tail(const std::vector<types::Message>& messages,
                                            std::string_view system_prompt);

// What the small-talk test is given: the whole transcript, or only its tail from the second
// user entry from the end (for a test that reads nothing before it).
enum class TranscriptReach { Whole, LastTwoUserEntries };

// The small-talk test over a transcript: the agent's flag, the last tool activity (Unix ms) and
// whether the last turn used tools.
using ConversationalTest = std::function<bool(
    const RoleTextTranscript& transcript, std::optional<bool> flag,
    std::optional<std::int64_t> last_tool_activity_unix_ms, bool last_turn_used_tools)>;

// True when the host removes every tool from the turn; each such answer is counted.
bool should_suppress_tools_for_turn(
    const types::AgentManifest& manifest, const std::vector<types::Message>& messages,
    std::string_view system_prompt, std::optional<std::int64_t> last_tool_activity_unix_ms,
    bool last_turn_used_tools, const ConversationalTest& is_conversational,
    const EnvLookup& env = process_env(), TranscriptReach reach = TranscriptReach::Whole);

// marlquin_host_conversation_tool_strips_total
inline constexpr std::string_view kHostToolStripsHelp =
    "Host gate removed tools for a conversation-only-classified turn.";
std::uint64_t host_conversation_tool_strips_total();

}  // namespace velmiros::runtime
