// The defaults of the bridge handle interface.
#include "velmiros/channels/bridge/bridge_handle.hpp"

namespace velmiros::channels {

TextOrError ChannelBridgeHandle::transcribe_audio(std::string) {
  return std::unexpected(ChannelError::failed("Audio transcription not available."));
}

std::vector<std::string> ChannelBridgeHandle::empty_list_default(std::string_view) {
  return {};
}

}  // namespace velmiros::channels
