// The `channels` section: one optional section per chat platform, 43 in all. A platform whose
// key is present is configured (an empty table configures it with its defaults); a platform
// whose key is absent gets no record, and no adapter is started for it.
#pragma once

#include <expected>
#include <optional>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/bluesky.hpp"
#include "velmiros/types/config/ding_talk.hpp"
#include "velmiros/types/config/ding_talk_stream.hpp"
#include "velmiros/types/config/discord.hpp"
#include "velmiros/types/config/discourse.hpp"
#include "velmiros/types/config/email.hpp"
#include "velmiros/types/config/feishu.hpp"
#include "velmiros/types/config/flock.hpp"
#include "velmiros/types/config/gitter.hpp"
#include "velmiros/types/config/google_chat.hpp"
#include "velmiros/types/config/gotify.hpp"
#include "velmiros/types/config/guilded.hpp"
#include "velmiros/types/config/irc.hpp"
#include "velmiros/types/config/keybase.hpp"
#include "velmiros/types/config/line.hpp"
#include "velmiros/types/config/linkedin.hpp"
#include "velmiros/types/config/mastodon.hpp"
#include "velmiros/types/config/matrix.hpp"
#include "velmiros/types/config/mattermost.hpp"
#include "velmiros/types/config/messenger.hpp"
#include "velmiros/types/config/mqtt.hpp"
#include "velmiros/types/config/mumble.hpp"
#include "velmiros/types/config/nextcloud.hpp"
#include "velmiros/types/config/nostr.hpp"
#include "velmiros/types/config/ntfy.hpp"
#include "velmiros/types/config/pumble.hpp"
#include "velmiros/types/config/reddit.hpp"
#include "velmiros/types/config/revolt.hpp"
#include "velmiros/types/config/rocket_chat.hpp"
#include "velmiros/types/config/signal.hpp"
#include "velmiros/types/config/slack.hpp"
#include "velmiros/types/config/teams.hpp"
#include "velmiros/types/config/telegram.hpp"
#include "velmiros/types/config/threema.hpp"
#include "velmiros/types/config/twist.hpp"
#include "velmiros/types/config/twitch.hpp"
#include "velmiros/types/config/viber.hpp"
#include "velmiros/types/config/we_com.hpp"
#include "velmiros/types/config/webex.hpp"
#include "velmiros/types/config/webhook.hpp"
#include "velmiros/types/config/whatsapp.hpp"
#include "velmiros/types/config/xmpp.hpp"
#include "velmiros/types/config/zulip.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// Keys match exactly (no case folding, no second spellings); a key that names no platform is
// skipped with its value. Written as an array, the elements stand for the platforms in this
// order and the platforms after the array's end stay absent.
struct ChannelsConfig {
  std::optional<TelegramConfig> telegram;
  std::optional<DiscordConfig> discord;
  std::optional<SlackConfig> slack;
  std::optional<WhatsAppConfig> whatsapp;
  std::optional<SignalConfig> signal;
  std::optional<MatrixConfig> matrix;
  std::optional<EmailConfig> email;
  std::optional<TeamsConfig> teams;
  std::optional<MattermostConfig> mattermost;
  std::optional<IrcConfig> irc;
  std::optional<GoogleChatConfig> google_chat;
  std::optional<TwitchConfig> twitch;
  std::optional<RocketChatConfig> rocketchat;
  std::optional<ZulipConfig> zulip;
  std::optional<XmppConfig> xmpp;
  std::optional<LineConfig> line;
  std::optional<ViberConfig> viber;
  std::optional<MessengerConfig> messenger;
  std::optional<RedditConfig> reddit;
  std::optional<MastodonConfig> mastodon;
  std::optional<BlueskyConfig> bluesky;
  std::optional<FeishuConfig> feishu;
  std::optional<RevoltConfig> revolt;
  std::optional<NextcloudConfig> nextcloud;
  std::optional<GuildedConfig> guilded;
  std::optional<KeybaseConfig> keybase;
  std::optional<ThreemaConfig> threema;
  std::optional<NostrConfig> nostr;
  std::optional<WebexConfig> webex;
  std::optional<PumbleConfig> pumble;
  std::optional<FlockConfig> flock;
  std::optional<TwistConfig> twist;
  std::optional<MumbleConfig> mumble;
  std::optional<DingTalkConfig> dingtalk;
  std::optional<DingTalkStreamConfig> dingtalk_stream;
  std::optional<DiscourseConfig> discourse;
  std::optional<GitterConfig> gitter;
  std::optional<NtfyConfig> ntfy;
  std::optional<GotifyConfig> gotify;
  std::optional<WebhookConfig> webhook;
  std::optional<LinkedInConfig> linkedin;
  std::optional<WeComConfig> wecom;
  std::optional<MqttConfig> mqtt;

  bool operator==(const ChannelsConfig&) const = default;
};
VELMIROS_RECORD(ChannelsConfig, telegram, discord, slack, whatsapp, signal, matrix, email, teams,
                mattermost, irc, google_chat, twitch, rocketchat, zulip, xmpp, line, viber,
                messenger, reddit, mastodon, bluesky, feishu, revolt, nextcloud, guilded, keybase,
                threema, nostr, webex, pumble, flock, twist, mumble, dingtalk, dingtalk_stream,
                discourse, gitter, ntfy, gotify, webhook, linkedin, wecom, mqtt)
VELMIROS_RECORD_CODEC(ChannelsConfig)

// Reads the value of the root key `channels`.
std::expected<ChannelsConfig, ReadError> read_channels_config(const Value& value);

// A copy that shares nothing with its source, for the channel bridge and the API's live state.
ChannelsConfig clone_channels_config(const ChannelsConfig& channels);

}  // namespace velmiros::types
