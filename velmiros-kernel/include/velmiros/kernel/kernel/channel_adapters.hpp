// The chat adapters the channel bridge started, by adapter name, so that kernel services (cron
// deliveries, the channel tools) can send on a channel. The bridge registers and removes them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/types/config/channels.hpp"

namespace velmiros::kernel {

class ChannelAdapterMap {
 public:
  void insert(std::string name, channels::SharedChannelAdapter adapter) {
    adapters_.insert_or_assign(std::move(name), std::move(adapter));
  }
  // Removing a name that was never registered is no fault: nothing is left to release.
  void remove(std::string_view name) { (void)adapters_.remove(std::string(name)); }
  std::optional<channels::SharedChannelAdapter> get(std::string_view name) const {
    return adapters_.get(std::string(name));
  }
  std::vector<std::string> names() const { return adapters_.keys(); }
  void clear() { adapters_.clear(); }

 private:
  base::ConcurrentMap<std::string, channels::SharedChannelAdapter> adapters_;
};

// The recipient the channel's own section names: Telegram's `default_chat_id`, Discord's
// `default_channel_id`; none for every other name (compared exactly).
std::optional<std::string> default_channel_recipient(const types::ChannelsConfig& channels,
                                                     std::string_view channel);

// Sends one content on the named channel to the recipient (in the thread when given); the
// adapter's error otherwise, or NotFound when no adapter of that name runs.
std::expected<void, channels::ChannelError> send_content_on_channel(
    const ChannelAdapterMap& adapters, std::string_view channel, std::string_view recipient,
    channels::ChannelContent content, std::optional<std::string> thread_id);

// Sends a text on the named channel to the recipient (in the thread when given), formatted for
// WeCom by its section's output format (plain text by default). The text the tool reports, or
// the error text.
std::expected<std::string, channels::ChannelError> send_on_channel(
    const ChannelAdapterMap& adapters, const types::ChannelsConfig& channels,
    std::string_view channel, std::string_view recipient, std::string message,
    std::optional<std::string> thread_id);

}  // namespace velmiros::kernel
