// The JSON views of the channel sections of the configuration, as the dashboard's channel
// listing shows a platform's current settings: every field of the section, keys in ascending
// byte order, unset optional values as null, the `overrides` record as an object.
//
// Credentials are named by environment variables (the `*_env` keys), except for the few that
// config.toml holds in the clear (`token` and `encoding_aes_key` of WeCom, `verification_token`
// of Feishu). A view never carries those: a set secret shows as kHiddenSecret, an unset one as
// null, so that a client learns only whether it is set.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

inline constexpr std::string_view kHiddenSecret = "********";

// The channel names that have a view, in the order of the channels section. MQTT has none.
inline constexpr std::array<std::string_view, 42> kChannelViewNames{
    "irc",       "xmpp",      "line",       "ntfy",       "slack",       "email",
    "teams",     "zulip",     "viber",      "nostr",      "webex",       "flock",
    "twist",     "wecom",     "signal",     "matrix",     "twitch",      "reddit",
    "feishu",    "revolt",    "pumble",     "mumble",     "gitter",      "gotify",
    "discord",   "bluesky",   "guilded",    "keybase",    "threema",     "webhook",
    "telegram",  "whatsapp",  "mastodon",   "dingtalk",   "linkedin",    "messenger",
    "nextcloud", "discourse", "mattermost", "rocketchat", "google_chat", "dingtalk_stream"};

// Compared byte for byte: no trimming, no case folding.
bool has_channel_view(std::string_view name);

nlohmann::json channel_overrides_view(const ChannelOverrides& overrides);

// Replaces the value of `key` by kHiddenSecret unless it is null.
void hide_secret(nlohmann::json& view, std::string_view key);

// The view of one present section; the fields its record marks as secret are hidden.
template <DescribedRecord Section>
nlohmann::json channel_section_view(const Section& section) {
  nlohmann::json view = to_json(write_value(section, kJsonWriting));
  for (std::string_view key : record_rules<Section>().secret_fields) hide_secret(view, key);
  return view;
}

struct ChannelsConfig;

// The view of the section named `name`; nothing when the name has no view or the platform is
// not configured.
std::optional<nlohmann::json> channel_view(const ChannelsConfig& channels, std::string_view name);

// The same section with its secrets as config.toml holds them: for the daemon's own use (a form
// sent back with a hidden secret keeps the stored one), never for a reply.
std::optional<nlohmann::json> channel_stored_view(const ChannelsConfig& channels,
                                                  std::string_view name);

}  // namespace velmiros::types
