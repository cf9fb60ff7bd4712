// Sending on a registered chat adapter.
#include "velmiros/kernel/kernel/channel_adapters.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/channels/formatter/formatter.hpp"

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
      known += (known.empty() ? "" : ", ") +
               nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return std::unexpected(channels::ChannelError{
        channels::ChannelErrorKind::NotFound,
        "Channel '" + std::string(channel) + "' not found. Available channels: [" + known + "]"});
  }
  // An outbound recipient has no name of its own: adapters that show or send one get the id.
  channels::ChannelUser user{std::string(recipient), std::string(recipient), std::nullopt};
  auto sent = thread_id ? (*adapter)->send_in_thread(user, std::move(content), *thread_id)
                        : (*adapter)->send(user, std::move(content));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::expected<std::string, channels::ChannelError> send_on_channel(
    const ChannelAdapterMap& adapters, const types::ChannelsConfig& channels,
    std::string_view channel, std::string_view recipient, std::string message,
    std::optional<std::string> thread_id) {
  if (channel == "wecom") {
    const auto format = channels.wecom && channels.wecom->overrides.output_format
                            ? *channels.wecom->overrides.output_format
                            : types::OutputFormat::PlainText;
    message = channels::format_for_channel(message, format);
  }
  auto sent = send_content_on_channel(adapters, channel, recipient,
                                      channels::ChannelContent::text(std::move(message)),
                                      std::move(thread_id));
  if (!sent) {
    // An unknown channel is told as it is; the adapter's own failure says it was the send.
    if (sent.error().kind == channels::ChannelErrorKind::NotFound) {
      return std::unexpected(sent.error());
    }
    return std::unexpected(
        channels::ChannelError{sent.error().kind, "Channel send failed: " + sent.error().text()});
  }
  return "Message sent to " + std::string(recipient) + " via " + std::string(channel);
}

}  // namespace velmiros::kernel
