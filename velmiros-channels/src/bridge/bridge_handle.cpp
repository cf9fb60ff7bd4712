// The defaults of the bridge handle interface.
#include "velmiros/channels/bridge/bridge_handle.hpp"

namespace velmiros::channels {

// Gives the answers of a bridge handle that does not override these calls: optional features
// report an error or an empty result, and a turn with phases falls back to the plain send calls.
TextOrError ChannelBridgeHandle::transcribe_audio(std::string) {
  return std::unexpected(ChannelError::failed("Audio transcription not available."));
}

// Every sender counts as allowed until a handle overrides this.
bool ChannelBridgeHandle::sender_allowed(std::string_view, std::string_view) {
  return true;
}

TextOrError ChannelBridgeHandle::send_message_with_phases(
    const AgentId& agent, std::string_view message,
    std::optional<std::vector<types::ContentBlock>> blocks, ReplyPhaseSink) {
  // The phase sink is dropped, so the turn runs without reporting phases; blocks, when given, go
  // in place of the message text.
  return blocks ? send_message_with_blocks(agent, std::move(*blocks))
                : send_message(agent, message);
}

TextOrError ChannelBridgeHandle::send_stranger_message(const AgentId&, std::string_view,
                                                       StrangerTurn) {
  return std::unexpected(ChannelError::refused("This channel does not serve unknown senders."));
}

std::vector<std::string> ChannelBridgeHandle::empty_list_default(std::string_view) {
  return {};
}

}  // namespace velmiros::channels
