// The adapters of the platforms that post their events to a webhook of ours (Pumble, Viber,
// Messenger, Flock, Teams, Google Chat), built from their configuration sections for the bridge.
// Their addresses and listen interface are daemon settings; the secret a platform signs its
// events with is a credential of a fixed name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/types/config/channels.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api {

struct HookAdapter {
  channels::SharedChannelAdapter adapter;
  std::optional<std::string> default_agent;
};

// A daemon setting's value (an address, mostly), or `fallback` when it is unset or empty.
std::string setting_or(const char* name, std::string_view fallback);
// The interface every platform webhook listener binds: VELMIROS_CHANNEL_WEBHOOK_HOST, else
// loopback.
std::string channel_webhook_host();
// A credential that may be absent (the vault's, else the variable's value); empty when neither.
std::string optional_channel_secret(const kernel::Kernel& kernel, std::string_view name);

// Each none when the section's token is missing (reported by the token reader).
std::optional<HookAdapter> build_pumble(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels);
std::optional<HookAdapter> build_viber(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels);
std::optional<HookAdapter> build_messenger(const kernel::Kernel& kernel,
                                           const types::ChannelsConfig& channels);
std::optional<HookAdapter> build_flock(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels);
std::optional<HookAdapter> build_teams(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels);
std::optional<HookAdapter> build_google_chat(const kernel::Kernel& kernel,
                                             const types::ChannelsConfig& channels);

}  // namespace velmiros::api
