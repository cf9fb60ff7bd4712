// The advisory checks of a loaded configuration.
#include "velmiros/kernel/config/config_validation.hpp"

#include <optional>
#include <string_view>

#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// Gathers advisory warnings about a loaded configuration and returns them as texts; it neither
// changes the configuration nor rejects it. validate_config creates one Warnings collector and
// passes every check through it. A channel section names the environment variables that hold its
// credentials, and the collector looks those names up in the given environment. The selected
// search provider and the conversation telemetry notice follow the channels, so the warnings come
// out in the order of the checks. An empty list means that no check had anything to report.
constexpr std::string_view kTelemetryNotice =
    "conversation_telemetry is enabled — local SQLite will retain prompts, tool I/O, and "
    "errors; protect the database file like any sensitive log.";

class Warnings {
 public:
  explicit Warnings(const base::EnvMap& env) : env_(env) {}

  // An empty value, or one that is not valid UTF-8, counts as not set, so a variable exported with
  // nothing after the equals sign gives the same warning as a variable that was not exported.
  bool is_set(const std::string& name) const {
    const std::optional<std::string> value = env_.get(name);
    return value && !value->empty() && text::is_valid_utf8(*value);
  }

  // "<prefix><name> is not set" when the section is present and the variable named is not set.
  template <typename Section, typename... Fields>
  void channel(const std::optional<Section>& section, std::string_view prefix, Fields... fields) {
    // An absent section is silent, since nobody asked for that channel. For a present one the fold
    // below checks the fields in argument order, so a section with two unset variables yields two
    // warnings.
    if (!section) return;
    (credential(prefix, (*section).*fields), ...);
  }

  // The parts are joined as they stand, so the prefix must end with a space: "Telegram configured
  // but " and a variable named BOT_TOKEN give "Telegram configured but BOT_TOKEN is not set". The
  // warning holds the variable's name and not its value.
  void credential(std::string_view prefix, const std::string& variable) {
    if (!is_set(variable)) add(std::string(prefix) + variable + " is not set");
  }

  void add(std::string warning) { list_.push_back(std::move(warning)); }
  // Moves the list out of the collector, so this has to be the last call on it.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  // Held by reference: the environment map must outlive the collector.
  const base::EnvMap& env_;
  std::vector<std::string> list_;
};

}  // namespace

std::vector<std::string> validate_config(const types::KernelConfig& config,
                                         const base::EnvMap& env) {
  using namespace types;
  Warnings w(env);
  const ChannelsConfig& c = config.channels;
  w.channel(c.telegram, "Telegram configured but ", &TelegramConfig::bot_token_env);
  w.channel(c.discord, "Discord configured but ", &DiscordConfig::bot_token_env);
  // Slack needs two credentials, and each is reported on its own, the app token first.
  w.channel(c.slack, "Slack configured but ", &SlackConfig::app_token_env,
            &SlackConfig::bot_token_env);
  w.channel(c.whatsapp, "WhatsApp configured but ", &WhatsAppConfig::access_token_env);
  w.channel(c.matrix, "Matrix configured but ", &MatrixConfig::access_token_env);
  w.channel(c.email, "Email configured but ", &EmailConfig::password_env);
  w.channel(c.teams, "Teams configured but ", &TeamsConfig::app_password_env);
  w.channel(c.mattermost, "Mattermost configured but ", &MattermostConfig::token_env);
  w.channel(c.zulip, "Zulip configured but ", &ZulipConfig::api_key_env);
  w.channel(c.twitch, "Twitch configured but ", &TwitchConfig::oauth_token_env);
  w.channel(c.rocketchat, "Rocket.Chat configured but ", &RocketChatConfig::token_env);
  w.channel(c.google_chat, "Google Chat configured but ", &GoogleChatConfig::service_account_env);
  w.channel(c.xmpp, "XMPP configured but ", &XmppConfig::password_env);
  w.channel(c.line, "LINE configured but ", &LineConfig::access_token_env);
  w.channel(c.viber, "Viber configured but ", &ViberConfig::auth_token_env);
  w.channel(c.messenger, "Messenger configured but ", &MessengerConfig::page_token_env);
  w.channel(c.reddit, "Reddit configured but ", &RedditConfig::client_secret_env);
  w.channel(c.mastodon, "Mastodon configured but ", &MastodonConfig::access_token_env);
  w.channel(c.bluesky, "Bluesky configured but ", &BlueskyConfig::app_password_env);
  w.channel(c.feishu, "Feishu configured but ", &FeishuConfig::app_secret_env);
  w.channel(c.revolt, "Revolt configured but ", &RevoltConfig::bot_token_env);
  w.channel(c.nextcloud, "Nextcloud configured but ", &NextcloudConfig::token_env);
  w.channel(c.guilded, "Guilded configured but ", &GuildedConfig::bot_token_env);
  w.channel(c.keybase, "Keybase configured but ", &KeybaseConfig::paperkey_env);
  w.channel(c.threema, "Threema configured but ", &ThreemaConfig::secret_env);
  w.channel(c.nostr, "Nostr configured but ", &NostrConfig::private_key_env);
  w.channel(c.webex, "Webex configured but ", &WebexConfig::bot_token_env);
  w.channel(c.pumble, "Pumble configured but ", &PumbleConfig::bot_token_env);
  w.channel(c.flock, "Flock configured but ", &FlockConfig::bot_token_env);
  w.channel(c.twist, "Twist configured but ", &TwistConfig::token_env);
  w.channel(c.mumble, "Mumble configured but ", &MumbleConfig::password_env);
  w.channel(c.dingtalk, "DingTalk configured but ", &DingTalkConfig::access_token_env);
  w.channel(c.dingtalk_stream, "DingTalk Stream configured but ",
            &DingTalkStreamConfig::app_key_env, &DingTalkStreamConfig::app_secret_env);
  w.channel(c.discourse, "Discourse configured but ", &DiscourseConfig::api_key_env);
  w.channel(c.gitter, "Gitter configured but ", &GitterConfig::token_env);
  // ntfy works without a token: an empty variable name means none is wanted.
  if (c.ntfy && !c.ntfy->token_env.empty()) w.credential("ntfy configured but ", c.ntfy->token_env);
  w.channel(c.gotify, "Gotify configured but ", &GotifyConfig::app_token_env);
  w.channel(c.webhook, "Webhook configured but ", &WebhookConfig::secret_env);
  w.channel(c.linkedin, "LinkedIn configured but ", &LinkedInConfig::access_token_env);

  const WebConfig& web = config.web;
  // The selected provider alone is examined; a missing key of a provider that is not in use gives
  // no warning.
  switch (web.search_provider) {
    case WebSearchProvider::Brave:
      w.credential("Brave search selected but ", web.brave.api_key_env);
      break;
    case WebSearchProvider::Tavily:
      w.credential("Tavily search selected but ", web.tavily.api_key_env);
      break;
    case WebSearchProvider::Perplexity:
      w.credential("Perplexity search selected but ", web.perplexity.api_key_env);
      break;
    case WebSearchProvider::Searxng:
      // Searxng is reached by address and has no key checked here, so the test is for an empty
      // url, and the setting is named instead of a variable.
      if (web.searxng.url.empty()) {
        w.add("Searxng search selected but searxng.url is not configured");
      }
      break;
    // Neither choice adds a warning. With Auto, unset keys of the keyed providers therefore go
    // unmentioned.
    case WebSearchProvider::DuckDuckGo:
    case WebSearchProvider::Auto:
      break;
  }

  // Unlike the checks above, this one speaks up when a setting is on, not when something is
  // missing.
  if (config.conversation_telemetry.enabled) w.add(std::string(kTelemetryNotice));
  return w.take();
}

}  // namespace velmiros::kernel
