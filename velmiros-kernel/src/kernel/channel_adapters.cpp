// Sending on a registered chat adapter.
#include "velmiros/kernel/kernel/channel_adapters.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::kernel {

std::optional<std::string> default_channel_recipient(const types::ChannelsConfig& channels,
                                                     std::string_view channel) {
  if (channel == "telegram" && channels.telegram) return channels.telegram->default_chat_id;
  if (channel == "discord" && channels.discord) return channels.discord->default_channel_id;
  return std::nullopt;
}

std::expected<void, channels::ChannelError> send_content_on_channel(
    const ChannelAdapterMap& adapters, std::string_view channel, std::string_view recipient,
    channels::ChannelContent content, std::optional<std::string> thread_id) {
  auto adapter = adapters.get(channel);
  if (!adapter) {
    // The registered names in list notation: ["a", "b"], [] when there is none.
    std::string known;
    for (const auto& name : adapters.names()) {
      known += (known.empty() ? "" : ", ") + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return std::unexpected(channels::ChannelError{
        channels::ChannelErrorKind::NotFound, "Channel '" + std::string(channel) +
                                                  "' not found. Available channels: [" + known +
                                                  "]"});
  }
  channels::ChannelUser user{std::string(recipient), {}, std::nullopt};
  auto sent = thread_id ? (*adapter)->send_in_thread(user, std::move(content), *thread_id)
                        : (*adapter)->send(user, std::move(content));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::expected<std::string, channels::ChannelError> send_on_channel(
    const ChannelAdapterMap& adapters, std::string_view channel, std::string_view recipient,
    std::string message, std::optional<std::string> thread_id) {
  auto sent = send_content_on_channel(adapters, channel, recipient,
                                      channels::ChannelContent::text(std::move(message)),
                                      std::move(thread_id));
  if (!sent) return std::unexpected(sent.error());
  return "Message sent to " + std::string(recipient) + " via " + std::string(channel);
}

}  // namespace velmiros::kernel
