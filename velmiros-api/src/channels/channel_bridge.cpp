// The channel bridge's start-up, its handle over the kernel and the service that holds it.
#include "velmiros/api/channels/channel_bridge.hpp"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "channels/hook_adapters.hpp"
#include "velmiros/api/ws/ws_commands.hpp"
#include "velmiros/base/crypto/sha256.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/bluesky/bluesky_adapter.hpp"
#include "velmiros/channels/dingtalk/dingtalk_adapter.hpp"
#include "velmiros/channels/dingtalk_stream/dingtalk_stream_adapter.hpp"
#include "velmiros/channels/discord/discord_adapter.hpp"
#include "velmiros/channels/discourse/discourse_adapter.hpp"
#include "velmiros/channels/email/email_adapter.hpp"
#include "velmiros/channels/feishu/feishu_adapter.hpp"
#include "velmiros/channels/gitter/gitter_adapter.hpp"
#include "velmiros/channels/gotify/gotify_adapter.hpp"
#include "velmiros/channels/guilded/guilded_adapter.hpp"
#include "velmiros/channels/irc/irc_adapter.hpp"
#include "velmiros/channels/keybase/keybase_adapter.hpp"
#include "velmiros/channels/line/line_adapter.hpp"
#include "velmiros/channels/linkedin/linkedin_adapter.hpp"
#include "velmiros/channels/mastodon/mastodon_adapter.hpp"
#include "velmiros/channels/matrix/matrix_adapter.hpp"
#include "velmiros/channels/mattermost/mattermost_adapter.hpp"
#include "velmiros/channels/mqtt/mqtt_adapter.hpp"
#include "velmiros/channels/mumble/mumble_adapter.hpp"
#include "velmiros/channels/nextcloud/nextcloud_adapter.hpp"
#include "velmiros/channels/nostr/nostr_adapter.hpp"
#include "velmiros/channels/ntfy/ntfy_adapter.hpp"
#include "velmiros/channels/reddit/reddit_adapter.hpp"
#include "velmiros/channels/revolt/revolt_adapter.hpp"
#include "velmiros/channels/rocketchat/rocketchat_adapter.hpp"
#include "velmiros/channels/signal/signal_adapter.hpp"
#include "velmiros/channels/slack/slack_adapter.hpp"
#include "velmiros/channels/telegram/telegram_adapter.hpp"
#include "velmiros/channels/threema/threema_adapter.hpp"
#include "velmiros/channels/twist/twist_adapter.hpp"
#include "velmiros/channels/twitch/twitch_adapter.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/webex/webex_adapter.hpp"
#include "velmiros/channels/webhook/webhook_adapter.hpp"
#include "velmiros/channels/wecom/wecom_adapter.hpp"
#include "velmiros/channels/whatsapp/whatsapp_adapter.hpp"
#include "velmiros/channels/xmpp/xmpp_adapter.hpp"
#include "velmiros/channels/zulip/zulip_adapter.hpp"
#include "velmiros/extensions/credentials.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/approvals/approval_manager.hpp"
#include "velmiros/kernel/auto_reply/auto_reply_gate.hpp"
#include "velmiros/kernel/background/external_a2a_agents.hpp"
#include "velmiros/kernel/config/config.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"
#include "velmiros/kernel/workflows/workflow_service.hpp"
#include "velmiros/runtime/llm/llm_error_classification.hpp"
#include "velmiros/skills/skill_registry.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/quoted.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/wire/peer/peer_registry.hpp"

namespace velmiros::api {
namespace {

// The logger is a function-local static, so it is built on first use and then shared by the code
// below. C++ guarantees that this initialisation happens once even when threads race to it, which
// matters because adapters, restarts and chat commands can log from different threads.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::channel_bridge");
  return instance;
}

using channels::AgentId;
using channels::TextOrError;

// Listings print these first eight characters as an id, and the delete, schedule and approval
// commands accept them back because they match with starts_with on the full text. Two ids sharing
// the same eight characters are told apart by typing more of the id, which is why those commands
// answer "Be more specific" instead of choosing one.
std::string short_id(const base::Uuid& id) {
  return base::to_string(id).substr(0, 8);
}

// Whether a setting's value plainly is the secret itself rather than a variable's name.
bool looks_like_token(std::string_view value) {
  // One hit among these tests is enough. "xoxb-abc" and any text holding a colon count as the
  // secret itself, while a name such as TELEGRAM_BOT_TOKEN passes all the tests and is looked up.
  // The length limit is strict: 80 characters are still a name, 81 are a token. read_channel_token
  // uses a matching value directly, without a lookup.
  return value.find(':') != std::string_view::npos || value.starts_with("xoxb-") ||
         value.starts_with("xapp-") || value.starts_with("sk-") || value.size() > 80 ||
         value.starts_with("Bearer ");
}

// The pattern of a chat command's trigger: the exact word or prefix, never trimmed or folded.
std::optional<kernel::TriggerPattern> parse_trigger_pattern(std::string_view text) {
  using P = kernel::TriggerPattern;
  // Returns everything after the prefix as it stands, so "system: disk" gives the keyword " disk"
  // with its leading space, and "system:" alone gives an empty keyword. The caller has already
  // checked starts_with, so the substr cannot start beyond the end.
  auto rest = [&](std::string_view prefix) { return std::string(text.substr(prefix.size())); };
  if (text.starts_with("spawned:")) return P{P::AgentSpawned{rest("spawned:")}};
  if (text.starts_with("system:")) return P{P::SystemKeyword{rest("system:")}};
  if (text.starts_with("memory:")) return P{P::MemoryKeyPattern{rest("memory:")}};
  if (text.starts_with("match:")) return P{P::ContentMatch{rest("match:")}};
  // Without a colon the whole text must equal the word, and the pattern carries no filters. The
  // forms with a colon are parsed in the loop below, so "orch_trace" and "orch_trace:" reach the
  // same kind of pattern by different paths.
  if (text == "orch_trace" || text == "orchestration_trace") return P{P::OrchestrationTrace{}};
  if (text == "terminated") return P{P::AgentTerminated{}};
  for (std::string_view prefix : {"orch_trace:", "orchestration_trace:"}) {
    if (!text.starts_with(prefix)) continue;
    // A comma-separated list: bare words are event types; types=a|b replaces the list so far,
    // trace= (or trace_id=, trace_substring=) and orchestrator=<uuid> set the filters.
    P::OrchestrationTrace trace;
    // Walks the list without copying it: each round handles the piece before the next comma and
    // then drops that piece with its comma. When no comma is left, find returns npos, substr takes
    // the whole remainder, and the loop ends after that last piece.
    std::string_view list = text.substr(prefix.size());
    while (true) {
      const auto comma = list.find(',');
      const std::string_view piece = text::trim_white_space(list.substr(0, comma));
      // Empty pieces are skipped, so "orch_trace:a,,b," gives just the two event types a and b.
      // Unlike the simple patterns, the pieces here are trimmed, so spaces after commas do no
      // harm.
      if (!piece.empty()) {
        // Only the first equals sign splits the piece, so a value may contain further ones:
        // "trace=a=b" filters on "a=b".
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) {
          trace.event_types.emplace_back(piece);
        } else {
          const auto key = text::trim_white_space(piece.substr(0, equals));
          const auto value = text::trim_white_space(piece.substr(equals + 1));
          if (key == "types") {
            // Order matters because of this clear. "orch_trace:start,types=a|b,end" first collects
            // start, then replaces it with a and b, and finally appends end, giving a, b, end.
            // Writing types= with nothing after it leaves the list empty up to that point.
            trace.event_types.clear();
            std::string_view types = value;
            // The same walk as the outer one, with bars in place of commas. It works on its own
            // view of the value, so the outer list keeps its position.
            while (true) {
              const auto bar = types.find('|');
              const auto type = text::trim_white_space(types.substr(0, bar));
              if (!type.empty()) trace.event_types.emplace_back(type);
              if (bar == std::string_view::npos) break;
              types.remove_prefix(bar + 1);
            }
          } else if (key == "trace" || key == "trace_id" || key == "trace_substring") {
            // The three spellings set one field, so a later one in the same list replaces an
            // earlier one.
            trace.trace_id_substring = std::string(value);
          } else if (key == "orchestrator") {
            trace.orchestrator_id = base::parse_uuid(value);
          }
        }
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return P{std::move(trace)};
  }
  // These words match the whole text exactly. "system" and "memory" without a colon select the
  // general kinds, whereas "system:<keyword>" and "memory:<key>" were taken by the prefix tests
  // above. Text that fits nothing, including a known word in another letter case, gives no
  // pattern, and create_trigger then answers with the valid forms.
  if (text == "all") return P{P::All{}};
  if (text == "system") return P{P::System{}};
  if (text == "memory") return P{P::MemoryUpdate{}};
  if (text == "lifecycle") return P{P::Lifecycle{}};
  return std::nullopt;
}

// A trigger's pattern as the chat listing shows it: `Name { field: value, ... }`.
std::string trigger_pattern_debug(const kernel::TriggerPattern& pattern) {
  using P = kernel::TriggerPattern;
  // Wraps ready-made field text in the braces. For a keyword pattern holding disk the result reads
  // SystemKeyword { keyword: "disk" }.
  auto field = [](std::string_view name, std::string_view text) {
    return std::string(name) + " { " + std::string(text) + " }";
  };
  auto quoted = [](const std::string& text) { return text::debug_quoted(text); };
  // The visitor picks its branch at compile time from the alternative's type. The last else is the
  // orchestration trace: a new alternative without a branch of its own would land there and fail
  // to compile on the missing event_types, so adding one to the variant forces a change here.
  return std::visit(
      [&](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, P::Lifecycle>) {
          return "Lifecycle";
        } else if constexpr (std::is_same_v<T, P::AgentSpawned>) {
          return field("AgentSpawned", "name_pattern: " + quoted(p.name_pattern));
        } else if constexpr (std::is_same_v<T, P::AgentTerminated>) {
          return "AgentTerminated";
        } else if constexpr (std::is_same_v<T, P::System>) {
          return "System";
        } else if constexpr (std::is_same_v<T, P::SystemKeyword>) {
          return field("SystemKeyword", "keyword: " + quoted(p.keyword));
        } else if constexpr (std::is_same_v<T, P::MemoryUpdate>) {
          return "MemoryUpdate";
        } else if constexpr (std::is_same_v<T, P::MemoryKeyPattern>) {
          return field("MemoryKeyPattern", "key_pattern: " + quoted(p.key_pattern));
        } else if constexpr (std::is_same_v<T, P::All>) {
          return "All";
        } else if constexpr (std::is_same_v<T, P::ContentMatch>) {
          return field("ContentMatch", "substring: " + quoted(p.substring));
        } else {
          // Builds the list by hand with a separator before every item but the first. With event
          // types a and b, a trace filter x and no orchestrator, the line reads OrchestrationTrace
          // { event_types: ["a", "b"], trace_id_substring: Some("x"), orchestrator_id: None }.
          std::string types = "[";
          for (std::size_t i = 0; i < p.event_types.size(); ++i) {
            if (i > 0) types += ", ";
            types += quoted(p.event_types[i]);
          }
          types += "]";
          const std::string trace =
              p.trace_id_substring ? "Some(" + quoted(*p.trace_id_substring) + ")" : "None";
          const std::string orchestrator =
              p.orchestrator_id ? "Some(AgentId(" + base::to_string(*p.orchestrator_id) + "))"
                                : "None";
          return field("OrchestrationTrace", "event_types: " + types + ", trace_id_substring: " +
                                                 trace + ", orchestrator_id: " + orchestrator);
        }
      },
      pattern.value);
}

// Formats with a fixed number of decimals, as the price and budget lines need: fixed(2.5, 2) gives
// "2.50". snprintf is bounded by the buffer and always ends the text, so a value too long for 63
// characters is cut short and cannot overrun it.
std::string fixed(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// A trigger or a scheduled job can outlive its agent, or at least hold an id the registry no
// longer knows. The listing then shows the full id in place of the name, so the line still
// identifies its owner.
std::string agent_label(kernel::Kernel& kernel, const base::Uuid& id) {
  if (auto entry = kernel.agents().registry().agent_entry_snapshot(id)) return entry->name;
  return base::to_string(id);
}

// The section names of config.toml's channels table, in start order, with their presence.
std::vector<std::pair<std::string_view, bool>> configured_sections(const types::ChannelsConfig& c) {
  // This order decides the order in which build_adapters makes the adapters, hence the order they
  // start in and which default agent comes first. A new platform has to be added here, in
  // section_overrides and in the maker table of build_adapters, under the same name in all three.
  return {{"telegram", c.telegram.has_value()},
          {"discord", c.discord.has_value()},
          {"slack", c.slack.has_value()},
          {"whatsapp", c.whatsapp.has_value()},
          {"signal", c.signal.has_value()},
          {"matrix", c.matrix.has_value()},
          {"email", c.email.has_value()},
          {"teams", c.teams.has_value()},
          {"mattermost", c.mattermost.has_value()},
          {"irc", c.irc.has_value()},
          {"google_chat", c.google_chat.has_value()},
          {"twitch", c.twitch.has_value()},
          {"rocketchat", c.rocketchat.has_value()},
          {"zulip", c.zulip.has_value()},
          {"xmpp", c.xmpp.has_value()},
          {"line", c.line.has_value()},
          {"viber", c.viber.has_value()},
          {"messenger", c.messenger.has_value()},
          {"reddit", c.reddit.has_value()},
          {"mastodon", c.mastodon.has_value()},
          {"bluesky", c.bluesky.has_value()},
          {"feishu", c.feishu.has_value()},
          {"revolt", c.revolt.has_value()},
          {"wecom", c.wecom.has_value()},
          {"nextcloud", c.nextcloud.has_value()},
          {"guilded", c.guilded.has_value()},
          {"keybase", c.keybase.has_value()},
          {"threema", c.threema.has_value()},
          {"nostr", c.nostr.has_value()},
          {"webex", c.webex.has_value()},
          {"pumble", c.pumble.has_value()},
          {"flock", c.flock.has_value()},
          {"twist", c.twist.has_value()},
          {"mumble", c.mumble.has_value()},
          {"dingtalk", c.dingtalk.has_value()},
          {"dingtalk_stream", c.dingtalk_stream.has_value()},
          {"discourse", c.discourse.has_value()},
          {"gitter", c.gitter.has_value()},
          {"ntfy", c.ntfy.has_value()},
          {"gotify", c.gotify.has_value()},
          {"webhook", c.webhook.has_value()},
          {"linkedin", c.linkedin.has_value()},
          {"mqtt", c.mqtt.has_value()}};
}

// Returns a pointer into the section itself, or null when the section is absent. It stays valid
// only as long as the configuration it points into, which is why channel_overrides hands out a
// copy.
template <class Section>
const types::ChannelOverrides* overrides_of(const std::optional<Section>& section) {
  return section ? &section->overrides : nullptr;
}

// The overrides of a configured section, by its exact channel name.
const types::ChannelOverrides* section_overrides(const types::ChannelsConfig& c,
                                                 std::string_view name) {
// The macro turns one key into both the text compared and the member read, so the two cannot drift
// apart. A matching name returns at once, even when its section is absent; null therefore means
// either an unknown name or a channel that is not configured.
#define VELMIROS_CHANNEL_SECTION(key) \
  if (name == #key) return overrides_of(c.key);
  VELMIROS_CHANNEL_SECTION(telegram)
  VELMIROS_CHANNEL_SECTION(discord)
  VELMIROS_CHANNEL_SECTION(slack)
  VELMIROS_CHANNEL_SECTION(whatsapp)
  VELMIROS_CHANNEL_SECTION(signal)
  VELMIROS_CHANNEL_SECTION(matrix)
  VELMIROS_CHANNEL_SECTION(email)
  VELMIROS_CHANNEL_SECTION(teams)
  VELMIROS_CHANNEL_SECTION(mattermost)
  VELMIROS_CHANNEL_SECTION(irc)
  VELMIROS_CHANNEL_SECTION(google_chat)
  VELMIROS_CHANNEL_SECTION(twitch)
  VELMIROS_CHANNEL_SECTION(rocketchat)
  VELMIROS_CHANNEL_SECTION(zulip)
  VELMIROS_CHANNEL_SECTION(xmpp)
  VELMIROS_CHANNEL_SECTION(line)
  VELMIROS_CHANNEL_SECTION(viber)
  VELMIROS_CHANNEL_SECTION(messenger)
  VELMIROS_CHANNEL_SECTION(reddit)
  VELMIROS_CHANNEL_SECTION(mastodon)
  VELMIROS_CHANNEL_SECTION(bluesky)
  VELMIROS_CHANNEL_SECTION(feishu)
  // The Feishu section's adapter is named "lark" in the Lark region.
  if (name == "lark") return overrides_of(c.feishu);
  // The lark alias above shares the feishu section's overrides, because channel_overrides may be
  // asked by the name the adapter bears rather than by the section's key. The remaining entries go
  // back to one name for one section.
  VELMIROS_CHANNEL_SECTION(revolt)
  VELMIROS_CHANNEL_SECTION(wecom)
  VELMIROS_CHANNEL_SECTION(nextcloud)
  VELMIROS_CHANNEL_SECTION(guilded)
  VELMIROS_CHANNEL_SECTION(keybase)
  VELMIROS_CHANNEL_SECTION(threema)
  VELMIROS_CHANNEL_SECTION(nostr)
  VELMIROS_CHANNEL_SECTION(webex)
  VELMIROS_CHANNEL_SECTION(pumble)
  VELMIROS_CHANNEL_SECTION(flock)
  VELMIROS_CHANNEL_SECTION(twist)
  VELMIROS_CHANNEL_SECTION(mumble)
  VELMIROS_CHANNEL_SECTION(dingtalk)
  VELMIROS_CHANNEL_SECTION(dingtalk_stream)
  VELMIROS_CHANNEL_SECTION(discourse)
  VELMIROS_CHANNEL_SECTION(gitter)
  VELMIROS_CHANNEL_SECTION(ntfy)
  VELMIROS_CHANNEL_SECTION(gotify)
  VELMIROS_CHANNEL_SECTION(webhook)
  VELMIROS_CHANNEL_SECTION(linkedin)
  VELMIROS_CHANNEL_SECTION(mqtt)
#undef VELMIROS_CHANNEL_SECTION
  return nullptr;
}

// What one configured section yields: the adapter, not yet started, and the default agent by name.
// The name is turned into an id later by set_default_agents, which may have to spawn the agent
// first; an empty optional means that the channel names no default.
struct AdapterEntry {
  channels::SharedChannelAdapter adapter;
  std::optional<std::string> default_agent;
};

// One adapter per configured platform; none when its token (or number) is missing, which the
// token reader has reported.
std::optional<AdapterEntry> telegram_entry(const kernel::Kernel& kernel,
                                           const types::ChannelsConfig& channels,
                                           const ChannelEndpoints& endpoints) {
  // Dereferenced without a check. The makers rely on build_adapters calling them only for sections
  // that configured_sections reported as present, so a maker called any other way must have its
  // section tested first.
  const auto& section = *channels.telegram;
  auto token = read_channel_token(kernel, section.bot_token_env, "Telegram");
  if (!token) return std::nullopt;
  // An endpoint passed in by the caller wins over the section's api_url. Unlike Discord, Slack and
  // WhatsApp, no environment setting takes part in this choice.
  auto api = endpoints.telegram_api ? endpoints.telegram_api : section.api_url;
  return AdapterEntry{std::make_shared<channels::TelegramAdapter>(
                          extensions::SecretText(std::move(*token)), section.allowed_users.items,
                          std::chrono::seconds(section.poll_interval_secs), api),
                      section.default_agent};
}

// Builds the Discord adapter, or none when the bot token does not resolve. The API base comes from
// discord_api_base, which tries the given endpoint, then the environment and then the public
// address, so the adapter sees one settled value.
std::optional<AdapterEntry> discord_entry(const kernel::Kernel& kernel,
                                          const types::ChannelsConfig& channels,
                                          const ChannelEndpoints& endpoints) {
  const auto& section = *channels.discord;
  auto token = read_channel_token(kernel, section.bot_token_env, "Discord");
  if (!token) return std::nullopt;
  channels::DiscordSettings settings;
  settings.api_base = discord_api_base(endpoints);
  return AdapterEntry{
      std::make_shared<channels::DiscordAdapter>(
          extensions::SecretText(std::move(*token)), section.allowed_guilds.items,
          section.allowed_users.items, section.ignore_bots, section.intents, std::move(settings)),
      section.default_agent};
}

// Slack needs two credentials, and either one missing means no adapter. They are read in turn and
// the first failure returns, so with both missing only the app token is reported; the bot token's
// warning appears once the first has been supplied.
std::optional<AdapterEntry> slack_entry(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels,
                                        const ChannelEndpoints& endpoints) {
  const auto& section = *channels.slack;
  auto app_token = read_channel_token(kernel, section.app_token_env, "Slack (app)");
  if (!app_token) return std::nullopt;
  auto bot_token = read_channel_token(kernel, section.bot_token_env, "Slack (bot)");
  if (!bot_token) return std::nullopt;
  channels::SlackSettings settings;
  settings.api_base = slack_api_base(endpoints);
  return AdapterEntry{std::make_shared<channels::SlackAdapter>(
                          extensions::SecretText(std::move(*app_token)),
                          extensions::SecretText(std::move(*bot_token)),
                          section.allowed_channels.items, section.auto_thread_reply,
                          section.thread_ttl_hours, section.unfurl_links, std::move(settings)),
                      section.default_agent};
}

std::optional<AdapterEntry> whatsapp_entry(const kernel::Kernel& kernel,
                                           const types::ChannelsConfig& channels,
                                           const ChannelEndpoints& endpoints) {
  const auto& section = *channels.whatsapp;
  // The gateway's address is read as it stands: no token lookup and no warning.
  std::optional<std::string> gateway;
  // The setting counts only when it is non-empty valid UTF-8. Anything else leaves the gateway
  // absent, which the check on the access token below then takes into account.
  if (auto set = base::process_env().get(section.gateway_url_env);
      set && !set->empty() && text::is_valid_utf8(*set)) {
    gateway = *set;
  }
  auto access = read_channel_token(kernel, section.access_token_env, "WhatsApp");
  // Either of the two ways to reach WhatsApp is enough. With a gateway and no access token the
  // adapter is still built, although read_channel_token has by then warned of the missing token;
  // with neither, there is nothing to send through and the section is skipped.
  if (!access && !gateway) return std::nullopt;
  auto verify = read_channel_token(kernel, section.verify_token_env, "WhatsApp (verify)");
  channels::WhatsAppSettings settings;
  settings.api_base = whatsapp_api_base(endpoints);
  // Cloud API notifications are checked with the credential WHATSAPP_APP_SECRET.
  settings.app_secret =
      extensions::SecretText(optional_channel_secret(kernel, "WHATSAPP_APP_SECRET"));
  // Receivers bind the host from channel_webhook_host, the same helper the other webhook platforms
  // here use, so that one setting moves their listeners together.
  settings.listen_host = channel_webhook_host();
  // A missing access or verify token reaches the adapter as an empty secret rather than stopping
  // the start. The verify token's absence has been logged by read_channel_token just above.
  auto adapter = std::make_shared<channels::WhatsAppAdapter>(
      section.phone_number_id, extensions::SecretText(access.value_or("")),
      extensions::SecretText(verify.value_or("")), section.webhook_port,
      section.allowed_users.items, std::move(settings));
  // The gateway is handed over after construction and may be absent. This comes before the entry
  // is returned, so the adapter is complete by the time start_adapters starts it.
  adapter->with_gateway_url(std::move(gateway));
  return AdapterEntry{std::move(adapter), section.default_agent};
}

std::optional<AdapterEntry> webhook_entry(const kernel::Kernel& kernel,
                                          const types::ChannelsConfig& channels,
                                          const ChannelEndpoints& endpoints) {
  const auto& section = *channels.webhook;
  auto secret = read_channel_token(kernel, section.secret_env, "Webhook");
  if (!secret) return std::nullopt;
  // The secret is required here, unlike the optional passwords of IRC and MQTT: without it the
  // function has already returned with no adapter and no listener is set up for the port.
  channels::WebhookSettings settings;
  // Like every other receiver: VELMIROS_CHANNEL_WEBHOOK_HOST, else loopback.
  settings.listen_host = endpoints.webhook_host.value_or(channel_webhook_host());
  return AdapterEntry{std::make_shared<channels::WebhookAdapter>(
                          extensions::SecretText(std::move(*secret)), section.listen_port,
                          section.callback_url, std::move(settings)),
                      section.default_agent};
}

// Signal needs no token: its REST service holds the account.
std::optional<AdapterEntry> signal_entry(const kernel::Kernel& /*kernel*/,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& endpoints) {
  const auto& section = *channels.signal;
  // The number is checked before anything is built, because no token lookup exists on this path to
  // catch an unusable section. The warning says why the channel is absent, and the other channels
  // go on to start.
  if (section.phone_number.empty()) {
    logger().warn("Signal configured but phone_number is empty, skipping");
    return std::nullopt;
  }
  // A given endpoint replaces the section's api_url completely. The value is copied into a string
  // of its own, so it does not depend on the endpoints object afterwards.
  std::string api = endpoints.signal_api.value_or(section.api_url);
  return AdapterEntry{std::make_shared<channels::SignalAdapter>(api, section.phone_number,
                                                                section.allowed_users.items),
                      section.default_agent};
}

// A user bound to a bare IRC nick holds that user's rights for whoever holds the nick, unless
// the server vouches for accounts: the operator is told at start, with the safe form.
void warn_of_bare_irc_bindings(const std::vector<types::UserConfig>& users) {
  // A binding counts as full only when it holds both an exclamation mark and an at sign. "ada" is
  // reported, and so is "ada@host"; "ada!user@host" passes. Users without an IRC binding are
  // skipped, and nothing is changed or refused here: the function only logs.
  for (const auto& user : users) {
    auto binding = user.channel_bindings.find("irc");
    if (binding == user.channel_bindings.end()) continue;
    const std::string& id = binding->second;
    if (id.find('!') != std::string::npos && id.find('@') != std::string::npos) continue;
    logger().warn("User '" + user.name + "' is bound to the bare IRC nick '" + id +
                  "': any client can take that nick while it is free and act as this user, "
                  "unless the server vouches for accounts; bind the full nick!user@host instead");
  }
}

// IRC's password is optional: an unset variable means the server takes none.
std::optional<AdapterEntry> irc_entry(const kernel::Kernel& kernel,
                                      const types::ChannelsConfig& channels,
                                      const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.irc;
  // An empty server leaves nothing to connect to, so the section is skipped before the bindings
  // are examined. The warnings about bare nicks therefore appear only when an IRC adapter is
  // really going to be built.
  if (section.server.empty()) {
    logger().warn("IRC configured but server is empty, skipping");
    return std::nullopt;
  }
  warn_of_bare_irc_bindings(kernel.config().users);
  std::optional<extensions::SecretText> password;
  // Two cases end without a password: no variable is named, which is silent, and a named variable
  // does not resolve, which read_channel_token reports. Both still build the adapter, and the
  // absent optional tells it to send none.
  if (section.password_env) {
    if (auto secret = read_channel_token(kernel, *section.password_env, "IRC")) {
      password.emplace(std::move(*secret));
    }
  }
  return AdapterEntry{std::make_shared<channels::IrcAdapter>(
                          section.server, section.port, section.nick, std::move(password),
                          section.channels.items, section.use_tls),
                      section.default_agent};
}

// The chat server is Twitch's unless the daemon's settings name another (VELMIROS_TWITCH_IRC_HOST,
// VELMIROS_TWITCH_IRC_PORT, VELMIROS_TWITCH_IRC_CA_FILE for an authority of its own, and
// VELMIROS_TWITCH_IRC_USER_LINE=1 for a plain IRC server that completes a login only with USER).
std::optional<AdapterEntry> twitch_entry(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.twitch;
  auto token = read_channel_token(kernel, section.oauth_token_env, "Twitch");
  if (!token) return std::nullopt;
  channels::TwitchSettings settings;
  const auto& env = base::process_env();
  // An empty host counts as unset and leaves the adapter's own default in the settings. The port
  // below is treated more strictly: once its variable is set, it has to hold a usable number.
  if (auto host = env.get("VELMIROS_TWITCH_IRC_HOST"); host && !host->empty()) {
    settings.host = *host;
  }
  if (auto port = env.get("VELMIROS_TWITCH_IRC_PORT")) {
    auto number = channels::parse_i64(*port);
    // The range is checked before the cast to 16 bits, which would otherwise wrap: 70000 would
    // silently become 4464. A port that cannot be used drops the whole adapter instead of falling
    // back to the default, so the chat is not sent to a server the operator did not mean.
    if (!number || *number < 1 || *number > 65535) {
      logger().warn("Twitch: VELMIROS_TWITCH_IRC_PORT is not a port number, skipping");
      return std::nullopt;
    }
    settings.port = static_cast<std::uint16_t>(*number);
  }
  if (auto ca = env.get("VELMIROS_TWITCH_IRC_CA_FILE")) settings.tls_ca_file = *ca;
  // Only the exact text "1" turns this on; an unset variable compares unequal, because an empty
  // optional never equals a value.
  settings.user_line = env.get("VELMIROS_TWITCH_IRC_USER_LINE") == "1";
  return AdapterEntry{std::make_shared<channels::TwitchAdapter>(
                          extensions::SecretText(std::move(*token)), section.channels.items,
                          section.nick, std::move(settings)),
                      section.default_agent};
}

// The XMPP adapter refuses to start (this build has no XMPP client); it is built only when its
// password resolves, so a section without one is reported like any missing token.
std::optional<AdapterEntry> xmpp_entry(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels,
                                       const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.xmpp;
  // The password is read as for the other platforms, so an unresolved one is logged and the
  // section yields no adapter. One that resolves yields an adapter whose start error then appears
  // in the failures gathered by start_adapters.
  auto password = read_channel_token(kernel, section.password_env, "XMPP");
  if (!password) return std::nullopt;
  return AdapterEntry{std::make_shared<channels::XmppAdapter>(
                          section.jid, extensions::SecretText(std::move(*password)), section.server,
                          section.port, section.rooms.items),
                      section.default_agent};
}

// The server password is required: without it the adapter is not built. Servers mostly use a
// certificate of their own: VELMIROS_MUMBLE_CA_FILE names it as an authority trusted beside the
// system's.
std::optional<AdapterEntry> mumble_entry(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.mumble;
  auto password = read_channel_token(kernel, section.password_env, "Mumble");
  if (!password) return std::nullopt;
  channels::MumbleSettings settings;
  // The file is named here but not opened. The path is only stored in the settings, so a problem
  // with it would show up when the adapter uses it, not while the adapters are being built.
  if (auto ca = base::process_env().get("VELMIROS_MUMBLE_CA_FILE")) settings.tls_ca_file = *ca;
  return AdapterEntry{std::make_shared<channels::MumbleAdapter>(
                          section.host, section.port, extensions::SecretText(std::move(*password)),
                          section.username, section.channel, std::move(settings)),
                      section.default_agent};
}

// Gitter's addresses: VELMIROS_GITTER_API_URL (REST, with its version path) and
// VELMIROS_GITTER_STREAM_URL (the streaming host).
std::optional<AdapterEntry> gitter_entry(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.gitter;
  auto token = read_channel_token(kernel, section.token_env, "Gitter");
  if (!token) return std::nullopt;
  channels::GitterSettings settings;
  // Each address is settled separately, so one can be pointed at another host while the other
  // keeps its public value. Someone running a private server usually has to set both.
  settings.api_base = setting_or("VELMIROS_GITTER_API_URL", channels::kGitterPublicApi);
  settings.stream_base = setting_or("VELMIROS_GITTER_STREAM_URL", channels::kGitterPublicStream);
  return AdapterEntry{
      std::make_shared<channels::GitterAdapter>(extensions::SecretText(std::move(*token)),
                                                section.room_id, std::move(settings)),
      section.default_agent};
}

// Webex's addresses: VELMIROS_WEBEX_API_URL (REST, with its version path) and
// VELMIROS_WEBEX_EVENTS_URL (the event WebSocket).
std::optional<AdapterEntry> webex_entry(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels,
                                        const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.webex;
  auto token = read_channel_token(kernel, section.bot_token_env, "Webex");
  if (!token) return std::nullopt;
  channels::WebexSettings settings;
  // The two addresses are independent settings, REST for sending and the WebSocket for receiving
  // events. Changing only the first leaves the events coming from the public address.
  settings.api_base = setting_or("VELMIROS_WEBEX_API_URL", channels::kWebexPublicApi);
  settings.events_url = setting_or("VELMIROS_WEBEX_EVENTS_URL", channels::kWebexPublicEvents);
  return AdapterEntry{
      std::make_shared<channels::WebexAdapter>(extensions::SecretText(std::move(*token)),
                                               section.allowed_rooms.items, std::move(settings)),
      section.default_agent};
}

// Guilded's addresses: VELMIROS_GUILDED_API_URL (REST, with its version path) and
// VELMIROS_GUILDED_WS_URL (the bot WebSocket).
std::optional<AdapterEntry> guilded_entry(const kernel::Kernel& kernel,
                                          const types::ChannelsConfig& channels,
                                          const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.guilded;
  auto token = read_channel_token(kernel, section.bot_token_env, "Guilded");
  if (!token) return std::nullopt;
  channels::GuildedSettings settings;
  // As with Webex, REST base and socket address are looked up separately, each with its own public
  // fallback.
  settings.api_base = setting_or("VELMIROS_GUILDED_API_URL", channels::kGuildedPublicApi);
  settings.gateway_url = setting_or("VELMIROS_GUILDED_WS_URL", channels::kGuildedPublicGateway);
  return AdapterEntry{
      std::make_shared<channels::GuildedAdapter>(extensions::SecretText(std::move(*token)),
                                                 section.server_ids.items, std::move(settings)),
      section.default_agent};
}

// A credential that may be absent: the vault's, else the variable's value; none when neither.
std::optional<std::string> optional_credential(const kernel::Kernel& kernel,
                                               const std::string& name) {
  // Differs from read_channel_token in two ways: it logs nothing, so a credential that may be
  // missing causes no warning, and it always treats the text as a name, never as the secret
  // itself. The environment's value is returned even when empty, which is why both callers also
  // test for an empty text.
  if (auto secret = kernel.resolve_credential(name)) return secret;
  return base::process_env().get(name);
}

// MQTT names no broker of its own; VELMIROS_MQTT_CA_FILE trusts an authority of the daemon's
// settings for a TLS broker.
std::optional<AdapterEntry> mqtt_entry(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels,
                                       const ChannelEndpoints& /*endpoints*/) {
  // A present section is always built; an unusable broker address is the adapter's start error.
  const auto& section = *channels.mqtt;
  // No return without an adapter exists in this function: the credentials below are optional and
  // the broker address is not inspected. The section's presence alone is enough, and whether the
  // broker can be used is settled at start.
  channels::MqttSettings settings;
  if (auto ca = base::process_env().get("VELMIROS_MQTT_CA_FILE")) settings.tls_ca_file = *ca;
  // Both are optional, and both are looked up whatever the other gave; a missing one is absent.
  auto username = read_channel_token(kernel, section.username_env, "MQTT (username)");
  // The user name passes as plain text while the password is wrapped in SecretText, so the
  // optional is filled by hand instead of being taken straight from the reader's result.
  std::optional<extensions::SecretText> password;
  if (auto secret = read_channel_token(kernel, section.password_env, "MQTT (password)")) {
    password.emplace(std::move(*secret));
  }
  return AdapterEntry{
      std::make_shared<channels::MqttAdapter>(
          section.broker_url, section.client_id, section.subscribe_topic, section.publish_topic,
          std::move(username), std::move(password), section.use_tls, section.keep_alive_secs,
          section.clean_session, section.qos, std::move(settings)),
      section.default_agent};
}

// VELMIROS_EMAIL_CA_FILE trusts an authority of the daemon's settings for both mail servers.
std::optional<AdapterEntry> email_entry(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels,
                                        const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.email;
  // A single password serves both mail servers: the adapter gets one user name and one secret
  // beside the IMAP and SMTP addresses. An account that needs different credentials for sending
  // cannot be expressed by this section.
  auto password = read_channel_token(kernel, section.password_env, "Email");
  if (!password) return std::nullopt;
  channels::EmailSettings settings;
  if (auto ca = base::process_env().get("VELMIROS_EMAIL_CA_FILE")) settings.tls_ca_file = *ca;
  return AdapterEntry{
      std::make_shared<channels::EmailAdapter>(
          section.imap_host, section.imap_port, section.smtp_host, section.smtp_port,
          section.username, extensions::SecretText(std::move(*password)),
          section.poll_interval_secs, section.folders.items, section.allowed_senders.items,
          std::move(settings)),
      section.default_agent};
}

// ntfy's token is optional: without one the topic is used without authentication.
std::optional<AdapterEntry> ntfy_entry(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels,
                                       const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.ntfy;
  std::string token;
  // An empty variable name skips the lookup, so a public topic causes no warning. A name that is
  // given but does not resolve is warned of, and the adapter is still built, with an empty token.
  if (!section.token_env.empty())
    token = read_channel_token(kernel, section.token_env, "ntfy").value_or("");
  return AdapterEntry{
      std::make_shared<channels::NtfyAdapter>(section.server_url, section.topic,
                                              extensions::SecretText(std::move(token))),
      section.default_agent};
}

// Gotify posts with the app token (required) and reads with the client token (may be empty).
std::optional<AdapterEntry> gotify_entry(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.gotify;
  // The two tokens are treated differently on purpose of their use: without the app token there is
  // no adapter, while a missing client token is only warned of and passed on empty.
  auto app_token = read_channel_token(kernel, section.app_token_env, "Gotify (app)");
  if (!app_token) return std::nullopt;
  auto client_token =
      read_channel_token(kernel, section.client_token_env, "Gotify (client)").value_or("");
  return AdapterEntry{std::make_shared<channels::GotifyAdapter>(
                          section.server_url, extensions::SecretText(std::move(*app_token)),
                          extensions::SecretText(std::move(client_token))),
                      section.default_agent};
}

// Twist's REST base: VELMIROS_TWIST_API_URL. The threads' marks are kept under the data folder.
std::optional<AdapterEntry> twist_entry(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels,
                                        const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.twist;
  auto token = read_channel_token(kernel, section.token_env, "Twist");
  if (!token) return std::nullopt;
  channels::TwistSettings settings;
  settings.api_base = setting_or("VELMIROS_TWIST_API_URL", channels::kTwistPublicApi);
  // The marks live in the data folder so that they outlast a restart of the bridge, which builds a
  // new adapter each time. The path is fixed in code, so two daemons sharing one data folder would
  // share this file too.
  settings.cursor_file = kernel.config().data_dir / "channels" / "twist_marks.json";
  return AdapterEntry{std::make_shared<channels::TwistAdapter>(
                          extensions::SecretText(std::move(*token)), section.workspace_id,
                          section.allowed_channels.items, std::move(settings)),
                      section.default_agent};
}

// Reddit's hosts: VELMIROS_REDDIT_TOKEN_URL (the token endpoint) and VELMIROS_REDDIT_API_URL
// (the OAuth API). The delivered comment ids are kept under the data folder.
std::optional<AdapterEntry> reddit_entry(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.reddit;
  // Both credentials are required and read in order, the client secret first. A missing secret
  // returns before the password is looked up, so the log then names only the secret.
  auto secret = read_channel_token(kernel, section.client_secret_env, "Reddit (secret)");
  if (!secret) return std::nullopt;
  auto password = read_channel_token(kernel, section.password_env, "Reddit (password)");
  if (!password) return std::nullopt;
  channels::RedditSettings settings;
  settings.token_url = setting_or("VELMIROS_REDDIT_TOKEN_URL", channels::kRedditTokenUrl);
  settings.api_base = setting_or("VELMIROS_REDDIT_API_URL", channels::kRedditOauthApi);
  // Kept on disk because each restart makes a new adapter with nothing in memory.
  settings.seen_file = kernel.config().data_dir / "channels" / "reddit_seen.json";
  return AdapterEntry{std::make_shared<channels::RedditAdapter>(
                          section.client_id, extensions::SecretText(std::move(*secret)),
                          section.username, extensions::SecretText(std::move(*password)),
                          section.subreddits.items, std::move(settings)),
                      section.default_agent};
}

// Builds the Mastodon adapter, or none without its access token. The server's address is the
// section's own, since every instance has a different one and no public default would fit; the
// position reached in the timeline file is kept under the data folder, so a new adapter made by a
// restart can find it.
std::optional<AdapterEntry> mastodon_entry(const kernel::Kernel& kernel,
                                           const types::ChannelsConfig& channels,
                                           const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.mastodon;
  auto token = read_channel_token(kernel, section.access_token_env, "Mastodon");
  if (!token) return std::nullopt;
  channels::MastodonSettings settings;
  settings.cursor_file = kernel.config().data_dir / "channels" / "mastodon_since.txt";
  return AdapterEntry{
      std::make_shared<channels::MastodonAdapter>(
          section.instance_url, extensions::SecretText(std::move(*token)), std::move(settings)),
      section.default_agent};
}

// The section's service is used, so that an account on its own server can be reached.
std::optional<AdapterEntry> bluesky_entry(const kernel::Kernel& kernel,
                                          const types::ChannelsConfig& channels,
                                          const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.bluesky;
  auto password = read_channel_token(kernel, section.app_password_env, "Bluesky");
  if (!password) return std::nullopt;
  channels::BlueskySettings settings;
  // A file of its own beside the other channels' marks; its name must stay distinct from theirs,
  // since all of them share the channels folder.
  settings.cursor_file = kernel.config().data_dir / "channels" / "bluesky_seen.txt";
  return AdapterEntry{std::make_shared<channels::BlueskyAdapter>(
                          section.identifier, extensions::SecretText(std::move(*password)),
                          section.service_url, std::move(settings)),
                      section.default_agent};
}

// LinkedIn's REST base: VELMIROS_LINKEDIN_API_URL (with its version path).
std::optional<AdapterEntry> linkedin_entry(const kernel::Kernel& kernel,
                                           const types::ChannelsConfig& channels,
                                           const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.linkedin;
  auto token = read_channel_token(kernel, section.access_token_env, "LinkedIn");
  if (!token) return std::nullopt;
  channels::LinkedInSettings settings;
  // The setting replaces the whole base, version path included, so a replacement has to bring its
  // own version path or the requests go to the wrong place.
  settings.api_base = setting_or("VELMIROS_LINKEDIN_API_URL", channels::kLinkedInPublicApi);
  return AdapterEntry{
      std::make_shared<channels::LinkedInAdapter>(extensions::SecretText(std::move(*token)),
                                                  section.organization_id, std::move(settings)),
      section.default_agent};
}

// Builds the Discourse adapter, or none without the API key. The forum's address and the user the
// key acts as both come from the section, and no environment setting can override them.
std::optional<AdapterEntry> discourse_entry(const kernel::Kernel& kernel,
                                            const types::ChannelsConfig& channels,
                                            const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.discourse;
  auto key = read_channel_token(kernel, section.api_key_env, "Discourse");
  if (!key) return std::nullopt;
  return AdapterEntry{std::make_shared<channels::DiscourseAdapter>(
                          section.base_url, extensions::SecretText(std::move(*key)),
                          section.api_username, section.categories.items),
                      section.default_agent};
}

// Builds the Nostr adapter, or none without the private key, which is the account's identity here:
// no user name accompanies it. The relays are passed as configured, and an empty list is not
// checked at this point.
std::optional<AdapterEntry> nostr_entry(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels,
                                        const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.nostr;
  auto key = read_channel_token(kernel, section.private_key_env, "Nostr");
  if (!key) return std::nullopt;
  return AdapterEntry{std::make_shared<channels::NostrAdapter>(
                          extensions::SecretText(std::move(*key)), section.relays.items),
                      section.default_agent};
}

// The gateway is Threema's unless VELMIROS_THREEMA_API_URL names another; the listener binds
// VELMIROS_CHANNEL_WEBHOOK_HOST, else loopback.
std::optional<AdapterEntry> threema_entry(const kernel::Kernel& kernel,
                                          const types::ChannelsConfig& channels,
                                          const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.threema;
  auto secret = read_channel_token(kernel, section.secret_env, "Threema");
  if (!secret) return std::nullopt;
  channels::ThreemaSettings settings;
  // Written out by hand rather than through setting_or: an unset or empty variable leaves api_base
  // untouched, so the default stays the one that ThreemaSettings itself holds.
  if (auto api = base::process_env().get("VELMIROS_THREEMA_API_URL"); api && !api->empty()) {
    settings.api_base = *api;
  }
  settings.listen_host = channel_webhook_host();
  // The private key is optional and its absence is not reported. The empty test is needed because
  // optional_credential returns a variable that is set but empty; without it the adapter would
  // receive an empty key as though one had been configured.
  if (auto key = optional_credential(kernel, section.private_key_env); key && !key->empty()) {
    settings.private_key.emplace(std::move(*key));
  }
  return AdapterEntry{std::make_shared<channels::ThreemaAdapter>(
                          section.threema_id, extensions::SecretText(std::move(*secret)),
                          section.webhook_port, std::move(settings)),
                      section.default_agent};
}

// Self-hosted team chat. Each server's address is its section's; Mattermost's event socket may be
// named by VELMIROS_MATTERMOST_WS_URL, Revolt's by VELMIROS_REVOLT_WS_URL and the Keybase chat API
// by VELMIROS_KEYBASE_API_URL. The polling adapters that count message ids keep their marks under
// the data folder.
std::optional<AdapterEntry> matrix_entry(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& /*endpoints*/) {
  // Matrix takes its server, user and room list from the section alone. Whether invitations are
  // accepted without asking is also the section's choice and is passed on unchanged.
  const auto& section = *channels.matrix;
  auto token = read_channel_token(kernel, section.access_token_env, "Matrix");
  if (!token) return std::nullopt;
  return AdapterEntry{
      std::make_shared<channels::MatrixAdapter>(
          section.homeserver_url, section.user_id, extensions::SecretText(std::move(*token)),
          section.allowed_rooms.items, section.auto_accept_invites),
      section.default_agent};
}

// Builds the Mattermost adapter, or none without its token. REST calls use the section's
// server_url, while the socket address can be set separately, which helps where a proxy serves the
// two under different names.
std::optional<AdapterEntry> mattermost_entry(const kernel::Kernel& kernel,
                                             const types::ChannelsConfig& channels,
                                             const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.mattermost;
  auto token = read_channel_token(kernel, section.token_env, "Mattermost");
  if (!token) return std::nullopt;
  channels::MattermostSettings settings;
  settings.ws_url = setting_or("VELMIROS_MATTERMOST_WS_URL", "");
  return AdapterEntry{std::make_shared<channels::MattermostAdapter>(
                          section.server_url, extensions::SecretText(std::move(*token)),
                          section.allowed_channels.items, std::move(settings)),
                      section.default_agent};
}

// Builds the Rocket.Chat adapter, or none without its token. The user id travels beside the token
// because the platform's REST API expects both in its login headers; it is not secret and comes
// from the section in plain text.
std::optional<AdapterEntry> rocketchat_entry(const kernel::Kernel& kernel,
                                             const types::ChannelsConfig& channels,
                                             const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.rocketchat;
  auto token = read_channel_token(kernel, section.token_env, "Rocket.Chat");
  if (!token) return std::nullopt;
  return AdapterEntry{std::make_shared<channels::RocketChatAdapter>(
                          section.server_url, extensions::SecretText(std::move(*token)),
                          section.user_id, section.allowed_channels.items),
                      section.default_agent};
}

// Builds the Zulip adapter, or none without its API key. Zulip signs in with the bot's e-mail
// address and the key together, so the address from the section has to belong to the same bot as
// the key.
std::optional<AdapterEntry> zulip_entry(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels,
                                        const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.zulip;
  auto key = read_channel_token(kernel, section.api_key_env, "Zulip");
  if (!key) return std::nullopt;
  return AdapterEntry{std::make_shared<channels::ZulipAdapter>(
                          section.server_url, section.bot_email,
                          extensions::SecretText(std::move(*key)), section.streams.items),
                      section.default_agent};
}

// The section's api_url is used, so that a self-hosted server is reached.
std::optional<AdapterEntry> revolt_entry(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.revolt;
  auto token = read_channel_token(kernel, section.bot_token_env, "Revolt");
  if (!token) return std::nullopt;
  // The REST address comes from the section and the socket address from the environment. An
  // operator with a server of their own has to set both, or the adapter would send to one server
  // and listen on another.
  return AdapterEntry{std::make_shared<channels::RevoltAdapter>(
                          extensions::SecretText(std::move(*token)), section.api_url,
                          setting_or("VELMIROS_REVOLT_WS_URL", channels::kRevoltPublicWs)),
                      section.default_agent};
}

// Builds the Nextcloud adapter, or none without its token. Its marks file lies in the data folder,
// so that the adapter a restart creates can read where the previous one stopped.
std::optional<AdapterEntry> nextcloud_entry(const kernel::Kernel& kernel,
                                            const types::ChannelsConfig& channels,
                                            const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.nextcloud;
  auto token = read_channel_token(kernel, section.token_env, "Nextcloud");
  if (!token) return std::nullopt;
  channels::NextcloudSettings settings;
  settings.marks_file = kernel.config().data_dir / "channels" / "nextcloud_marks.json";
  return AdapterEntry{std::make_shared<channels::NextcloudAdapter>(
                          section.server_url, extensions::SecretText(std::move(*token)),
                          section.allowed_rooms.items, std::move(settings)),
                      section.default_agent};
}

// Builds the Keybase adapter, or none without the paper key. The chat API's default is a local
// address, kKeybaseLocalApi, so without the setting a Keybase service is expected on this machine;
// the marks file works as for Nextcloud.
std::optional<AdapterEntry> keybase_entry(const kernel::Kernel& kernel,
                                          const types::ChannelsConfig& channels,
                                          const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.keybase;
  auto paperkey = read_channel_token(kernel, section.paperkey_env, "Keybase");
  if (!paperkey) return std::nullopt;
  channels::KeybaseSettings settings;
  settings.api_url = setting_or("VELMIROS_KEYBASE_API_URL", channels::kKeybaseLocalApi);
  settings.marks_file = kernel.config().data_dir / "channels" / "keybase_marks.json";
  return AdapterEntry{std::make_shared<channels::KeybaseAdapter>(
                          section.username, extensions::SecretText(std::move(*paperkey)),
                          section.allowed_teams.items, std::move(settings)),
                      section.default_agent};
}

// A webhook platform's adapter (channels/hook_adapters.hpp) as a start-table entry.
template <auto Build>
std::optional<AdapterEntry> hook_entry(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels,
                                       const ChannelEndpoints& /*endpoints*/) {
  // Build is a template argument, so each platform gets its own plain function whose address fits
  // the AdapterMaker table. The endpoints play no part for these platforms. The built result has
  // the same two parts as AdapterEntry but is a type of its own, hence the member-by-member move.
  auto built = Build(kernel, channels);
  if (!built) return std::nullopt;
  return AdapterEntry{std::move(built->adapter), std::move(built->default_agent)};
}

// LINE's Messaging API base: VELMIROS_LINE_API_URL. Both credentials are required.
std::optional<AdapterEntry> line_entry(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels,
                                       const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.line;
  // Both values are read before anything is built: LINE uses the channel secret to check callbacks
  // and the access token to send. The labels differ so that the log tells which of the two is
  // missing.
  auto secret = read_channel_token(kernel, section.channel_secret_env, "LINE (secret)");
  if (!secret) return std::nullopt;
  auto token = read_channel_token(kernel, section.access_token_env, "LINE (token)");
  if (!token) return std::nullopt;
  channels::LineSettings settings;
  settings.api_base = setting_or("VELMIROS_LINE_API_URL", channels::kLinePublicApi);
  settings.listen_host = channel_webhook_host();
  return AdapterEntry{
      std::make_shared<channels::LineAdapter>(extensions::SecretText(std::move(*secret)),
                                              extensions::SecretText(std::move(*token)),
                                              section.webhook_port, std::move(settings)),
      section.default_agent};
}

// DingTalk's robot API base: VELMIROS_DINGTALK_API_URL. A secret that does not resolve leaves
// the robot without an adapter: callbacks could not be verified nor replies signed.
std::optional<AdapterEntry> dingtalk_entry(const kernel::Kernel& kernel,
                                           const types::ChannelsConfig& channels,
                                           const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.dingtalk;
  auto token = read_channel_token(kernel, section.access_token_env, "DingTalk");
  if (!token) return std::nullopt;
  auto secret = read_channel_token(kernel, section.secret_env, "DingTalk (secret)");
  if (!secret) return std::nullopt;
  channels::DingTalkSettings settings;
  settings.api_base = setting_or("VELMIROS_DINGTALK_API_URL", channels::kDingTalkPublicApi);
  settings.listen_host = channel_webhook_host();
  // The callback secret is separate from the robot's signing secret and optional. An absent or
  // empty one leaves the setting unset without a warning, in contrast to the two credentials
  // above, whose absence ends the function.
  if (auto callback = optional_credential(kernel, section.callback_secret_env);
      callback && !callback->empty()) {
    settings.callback_secret.emplace(std::move(*callback));
  }
  return AdapterEntry{
      std::make_shared<channels::DingTalkAdapter>(extensions::SecretText(std::move(*token)),
                                                  extensions::SecretText(std::move(*secret)),
                                                  section.webhook_port, std::move(settings)),
      section.default_agent};
}

// WeCom's server API base: VELMIROS_WECOM_API_URL. The callback token and key are held in the
// section itself.
std::optional<AdapterEntry> wecom_entry(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels,
                                        const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.wecom;
  auto secret = read_channel_token(kernel, section.secret_env, "WeCom");
  if (!secret) return std::nullopt;
  channels::WeComSettings settings;
  settings.api_base = setting_or("VELMIROS_WECOM_API_URL", channels::kWeComPublicApi);
  settings.listen_host = channel_webhook_host();
  // Wraps a value the section holds directly, so no name is looked up and no warning is given. An
  // absent value stays absent, which lets the adapter tell "not configured" from a configured one.
  auto held = [](const std::optional<std::string>& value) {
    return value ? std::optional(extensions::SecretText(*value)) : std::nullopt;
  };
  return AdapterEntry{std::make_shared<channels::WeComAdapter>(
                          section.corp_id, section.agent_id,
                          extensions::SecretText(std::move(*secret)), section.webhook_port,
                          held(section.encoding_aes_key), held(section.token), std::move(settings)),
                      section.default_agent};
}

// Feishu's (or Lark's) open API base: VELMIROS_FEISHU_API_URL. The long connection always
// uses the Feishu edition; callback mode follows the region.
std::optional<AdapterEntry> feishu_entry(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.feishu;
  auto secret = read_channel_token(kernel, section.app_secret_env, "Feishu");
  if (!secret) return std::nullopt;
  channels::FeishuSettings settings;
  settings.api_base = setting_or("VELMIROS_FEISHU_API_URL", "");
  settings.listen_host = channel_webhook_host();
  // The key is looked up whatever the mode, so that a missing one is reported either way.
  std::optional<extensions::SecretText> encrypt_key;
  // An absent variable name is silent, a name that does not resolve is warned of, and neither
  // prevents the adapter. In WebSocket mode the key found here is dropped, since that constructor
  // takes none.
  if (section.encrypt_key_env) {
    if (auto key = read_channel_token(kernel, *section.encrypt_key_env, "Feishu encrypt_key")) {
      encrypt_key.emplace(std::move(*key));
    }
  }
  // The mode picks one of two constructors. The long connection needs no port, path or
  // verification token, so those section fields have no effect in that mode.
  if (section.mode == types::FeishuConnectionMode::Websocket) {
    return AdapterEntry{
        std::make_shared<channels::FeishuAdapter>(
            section.app_id, extensions::SecretText(std::move(*secret)), std::move(settings)),
        section.default_agent};
  }
  channels::FeishuCallbackConfig callback;
  callback.port = section.webhook_port;
  // The region matters in callback mode only. It also shows in the adapter's name, which
  // section_overrides takes into account by accepting "lark" for this section.
  callback.is_lark = channels::is_lark_region(section.region);
  callback.webhook_path = section.webhook_path;
  if (section.verification_token) {
    callback.verification_token.emplace(*section.verification_token);
  }
  callback.encrypt_key = std::move(encrypt_key);
  callback.bot_names = section.bot_names;
  return AdapterEntry{std::make_shared<channels::FeishuAdapter>(
                          section.app_id, extensions::SecretText(std::move(*secret)),
                          std::move(callback), std::move(settings)),
                      section.default_agent};
}

// DingTalk's open API base for the stream mode: VELMIROS_DINGTALK_STREAM_API_URL. Without a
// robot code the app key serves as one.
std::optional<AdapterEntry> dingtalk_stream_entry(const kernel::Kernel& kernel,
                                                  const types::ChannelsConfig& channels,
                                                  const ChannelEndpoints& /*endpoints*/) {
  const auto& section = *channels.dingtalk_stream;
  auto key = read_channel_token(kernel, section.app_key_env, "DingTalk Stream (app_key)");
  if (!key) return std::nullopt;
  auto secret = read_channel_token(kernel, section.app_secret_env, "DingTalk Stream (app_secret)");
  if (!secret) return std::nullopt;
  // Missing this one is not fatal: read_channel_token warns, and the app key stands in below. The
  // key and the secret above are required, and the secret is not looked up when the key is
  // missing.
  auto robot = read_channel_token(kernel, section.robot_code_env, "DingTalk Stream (robot_code)");
  channels::DingTalkStreamSettings settings;
  settings.api_base =
      setting_or("VELMIROS_DINGTALK_STREAM_API_URL", channels::kDingTalkStreamPublicApi);
  // This line has to run before the key is moved into the adapter below, because the fallback
  // copies it. With key k1 and no robot code both arguments hold "k1"; taken after the move, the
  // copy could be empty.
  std::string robot_code = robot && !robot->empty() ? std::move(*robot) : *key;
  return AdapterEntry{std::make_shared<channels::DingTalkStreamAdapter>(
                          std::move(*key), extensions::SecretText(std::move(*secret)),
                          std::move(robot_code), std::move(settings)),
                      section.default_agent};
}

using AdapterMaker = std::optional<AdapterEntry> (*)(const kernel::Kernel&,
                                                     const types::ChannelsConfig&,
                                                     const ChannelEndpoints&);

// Turns the configured sections into adapters without starting any. The order of the result
// follows configured_sections, not the maker table, which is only searched by name. A maker that
// returns nothing has logged its own reason, so the section is simply left out and the others go
// on.
std::vector<AdapterEntry> build_adapters(const kernel::Kernel& kernel,
                                         const types::ChannelsConfig& channels,
                                         const ChannelEndpoints& endpoints) {
  static constexpr std::pair<std::string_view, AdapterMaker> kMakers[] = {
      {"telegram", telegram_entry},
      {"discord", discord_entry},
      {"slack", slack_entry},
      {"whatsapp", whatsapp_entry},
      {"webhook", webhook_entry},
      {"signal", signal_entry},
      {"irc", irc_entry},
      {"twitch", twitch_entry},
      {"xmpp", xmpp_entry},
      {"mumble", mumble_entry},
      {"gitter", gitter_entry},
      {"webex", webex_entry},
      {"guilded", guilded_entry},
      {"mqtt", mqtt_entry},
      {"email", email_entry},
      {"ntfy", ntfy_entry},
      {"gotify", gotify_entry},
      {"twist", twist_entry},
      {"nostr", nostr_entry},
      {"threema", threema_entry},
      {"matrix", matrix_entry},
      {"mattermost", mattermost_entry},
      {"rocketchat", rocketchat_entry},
      {"zulip", zulip_entry},
      {"revolt", revolt_entry},
      {"nextcloud", nextcloud_entry},
      {"keybase", keybase_entry},
      {"reddit", reddit_entry},
      {"mastodon", mastodon_entry},
      {"bluesky", bluesky_entry},
      {"linkedin", linkedin_entry},
      {"discourse", discourse_entry},
      {"pumble", hook_entry<build_pumble>},
      {"viber", hook_entry<build_viber>},
      {"messenger", hook_entry<build_messenger>},
      {"flock", hook_entry<build_flock>},
      {"teams", hook_entry<build_teams>},
      {"google_chat", hook_entry<build_google_chat>},
      {"line", line_entry},
      {"dingtalk", dingtalk_entry},
      {"wecom", wecom_entry},
      {"feishu", feishu_entry},
      {"dingtalk_stream", dingtalk_stream_entry}};
  std::vector<AdapterEntry> out;
  for (const auto& [name, present] : configured_sections(channels)) {
    if (!present) continue;
    // A linear search by name through a projection on the pair's first member. The names in both
    // tables have to match letter for letter; a section listed without a maker is warned of by
    // name and skipped.
    const auto maker =
        std::ranges::find(kMakers, name, &std::pair<std::string_view, AdapterMaker>::first);
    if (maker == std::end(kMakers)) {
      logger().warn(std::string(name) +
                    " configured but no adapter for this platform is available yet, skipping");
      continue;
    }
    if (auto entry = maker->second(kernel, channels, endpoints)) out.push_back(std::move(*entry));
  }
  return out;
}

// Appends and sorts by descending specificity, keeping the order of equal ones.
void add_bindings_sorted(std::vector<types::AgentBinding>& list,
                         const std::vector<types::AgentBinding>& added) {
  // Works on whatever order the list has, since the whole list is sorted after the append. The
  // first call on a list still in file order therefore rearranges the older entries too.
  list.insert(list.end(), added.begin(), added.end());
  // The sort must be stable so that equal rules keep their order of arrival. If A has specificity
  // 4 and B has 2, adding C with 2 gives A, B, C: the newcomer goes behind the older rule of its
  // own rank.
  std::ranges::stable_sort(list, [](const auto& a, const auto& b) {
    return channels::binding_specificity(a.match_rule) >
           channels::binding_specificity(b.match_rule);
  });
}

// A kernel failure as the bridge sees it: the kinds its commands act on (a missing agent is
// looked up again by name), the text unchanged.
channels::ChannelError channel_error(const kernel::KernelError& error) {
  using Kind = kernel::KernelErrorKind;
  // Each group maps to the one kind the bridge can act on. Only the missing agent and session give
  // not_found, so a quota or a shutdown does not set off another lookup by name. A kernel kind
  // added later falls into the default and is shown as a plain failure until it gets a case.
  switch (error.kind) {
    case Kind::AgentNotFound:
    case Kind::SessionNotFound:
      return channels::ChannelError::not_found(error.text());
    case Kind::CapabilityDenied:
    case Kind::QuotaExceeded:
    case Kind::AuthDenied:
    case Kind::ShuttingDown:
    case Kind::OrchestrationBudgetExhausted:
      return channels::ChannelError::refused(error.text());
    case Kind::InvalidInput:
      return channels::ChannelError::invalid_input(error.text());
    default:
      return channels::ChannelError::failed(error.text());
  }
}

// Unwraps an operation error. The boot flag has to be tested first: when it is set the text of the
// outer error is used, and the inner kernel error is not consulted. Otherwise the inner error goes
// through the overload above and keeps its kind.
channels::ChannelError channel_error(const kernel::KernelOpError& error) {
  if (error.boot_failed) return channels::ChannelError::failed(error.text());
  return channel_error(error.error);
}

// The common ending of the send methods below. A failure becomes a ChannelError with its kind
// kept; a turn the agent chose to leave silent succeeds with an empty text, so callers have to
// expect an empty answer that is not an error.
TextOrError turn_text(const kernel::KernelOpResult<kernel::TurnReport>& outcome) {
  if (!outcome) return std::unexpected(channel_error(outcome.error()));
  if (outcome->result.silent) return std::string();
  return outcome->result.response;
}

// The text of a turn made from a platform's blocks: their texts, a line apart, or "[Image]".
std::string blocks_turn_text(const std::vector<types::ContentBlock>& blocks) {
  // The flag, not the text's length, decides on the line break, so an empty first part still
  // counts: parts "" and "hi" give "\nhi". Blocks that are not text are passed over, and "[Image]"
  // appears when the joined text is empty, for example for a lone picture.
  std::string text;
  bool first = true;
  for (const auto& block : blocks) {
    if (const auto* part = std::get_if<types::ContentBlock::Text>(&block.value)) {
      if (!first) text += "\n";
      text += part->text;
      first = false;
    }
  }
  return text.empty() ? "[Image]" : text;
}

// The turn's reply phases, as the channel shows them on the sender's message.
std::function<void(const runtime::ReplyPhase&)> reply_phases_to(channels::ReplyPhaseSink sink) {
  // No sink gives an empty function rather than one that does nothing, so the receiver can tell
  // that nobody is listening. Otherwise the returned function owns the sink and may outlive this
  // call.
  if (!sink) return {};
  return [sink = std::move(sink)](const runtime::ReplyPhase& phase) {
    using Kind = runtime::ReplyPhase::Kind;
    // Translates the runtime's phases one to one into the channel's own enum, which keeps the two
    // libraries independent. There is no default case, so compilers that warn about unhandled enum
    // values point here when a phase is added; until then such a phase reports nothing.
    switch (phase.kind) {
      case Kind::Queued:
        return sink(channels::ReplyPhase::Queued);
      case Kind::Thinking:
        return sink(channels::ReplyPhase::Thinking);
      case Kind::ToolUse:
        return sink(channels::ReplyPhase::ToolUse);
      case Kind::Writing:
        return sink(channels::ReplyPhase::Writing);
      case Kind::Done:
        return sink(channels::ReplyPhase::Done);
      case Kind::Error:
        return sink(channels::ReplyPhase::Error);
    }
  };
}

// Whether a text is one plain path component.
bool plain_component(std::string_view name) {
  // Needed because spawn_agent_by_name makes the text a folder name under the home directory.
  // "helper" and ".helper" pass; "..", "a/b" and "c:x" are refused, as is the empty name, which
  // would point at the agents folder itself. Both kinds of slash are refused on every platform.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return true;
}

// A platform base: the endpoint given, else the daemon's setting of that name, else the public one.
std::string api_base(const std::optional<std::string>& given, const char* setting,
                     std::string_view public_base) {
  // A given endpoint is used even when it is an empty text, whereas an empty environment value
  // counts as unset and falls through to the public address.
  if (given) return *given;
  if (auto set = base::process_env().get(setting); set && !set->empty()) return *set;
  return std::string(public_base);
}

}  // namespace

void load_secrets_env(const std::filesystem::path& home) {
  // A hand-edited file: a pipe, a device or one past the limit is left unread.
  auto text =
      base::read_bounded_file(home / "secrets.env", {base::kMaxHomeFileBytes, std::nullopt});
  // A missing or unreadable file, or one that is not valid UTF-8, ends the call quietly and keeps
  // the earlier values. The check covers the whole text before parsing, so no part of such a file
  // is applied.
  if (!text || !text::is_valid_utf8(*text)) return;
  for (auto& [name, value] : extensions::parse_dotenv(*text)) {
    // Each name in the file replaces the value held so far, while a name no longer in the file
    // keeps its old value: removing a line does not unset the secret.
    base::process_env().set(name, value);
  }
  // Clears the buffer that held the file's secrets as soon as they have been copied into the map,
  // instead of leaving them in freed memory. It has to follow the loop, which works on the parsed
  // content.
  extensions::wipe_text(*text);
  logger().info("Reloaded secrets.env for channel hot-reload");
}

// Exposed beyond this file's own makers so that other users of the Discord API can settle on the
// same address as the adapter. The order is that of api_base: given endpoint, environment, public
// address.
std::string discord_api_base(const ChannelEndpoints& endpoints) {
  return api_base(endpoints.discord_api, "VELMIROS_DISCORD_API_URL", channels::kDiscordPublicApi);
}

// Settles WhatsApp's Cloud API address by the same order as Discord's. The gateway address is a
// separate matter, read in whatsapp_entry.
std::string whatsapp_api_base(const ChannelEndpoints& endpoints) {
  return api_base(endpoints.whatsapp_api, "VELMIROS_WHATSAPP_API_URL",
                  channels::kWhatsAppPublicApi);
}

// Settles Slack's Web API address by the same order, so the adapter and other callers with equal
// endpoints reach the same server.
std::string slack_api_base(const ChannelEndpoints& endpoints) {
  return api_base(endpoints.slack_api, "VELMIROS_SLACK_API_URL", channels::kSlackPublicApi);
}

// Settles one credential for an adapter in three steps: a value that looks like a token is used
// directly, then the kernel's credential lookup is tried, and if that yields nothing a warning is
// logged and nothing returned. Makers can thus skip a section without logging again; the label
// tells credentials of one platform apart, as in "Slack (app)".
std::optional<std::string> read_channel_token(const kernel::Kernel& kernel, std::string_view value,
                                              std::string_view label) {
  if (looks_like_token(value)) {
    // The message gives only the label and leaves the value out, since the value is the secret
    // here. The branches below do print the configured text, which by then has passed as a
    // variable's name.
    logger().warn(
        std::string(label) +
        ": config field contains what looks like an actual token rather than an env var "
        "name \u2014 using it directly. Tip: store the token in an env var and use the var "
        "name instead for security.");
    return std::string(value);
  }
  // An empty credential counts as missing, so callers that get a result can rely on it being
  // non-empty, at least on this path.
  if (auto secret = kernel.resolve_credential(value); secret && !secret->empty()) return secret;
  const std::string name(value);
  // The environment is read again only to word the warning: "set but empty" calls for a different
  // remedy than "not set". Its value is not returned from here.
  if (auto raw = base::process_env().get(name); raw && raw->empty()) {
    logger().warn(std::string(label) + " token env var '" + name + "' is set but empty, skipping");
  } else {
    logger().warn(std::string(label) + " token env var '" + name +
                  "' not set, skipping. Set it with: export " + name + "=<your-token>");
  }
  return std::nullopt;
}

// Takes from a whole configuration the three parts a bridge needs. The channels go through
// clone_channels_config, the bindings and broadcast routes are ordinary copies, so the result does
// not depend on the configuration object afterwards.
ChannelBridgeSettings bridge_settings_of(const types::KernelConfig& config) {
  return {types::clone_channels_config(config.channels), config.bindings, config.broadcast};
}

namespace {

// Each adapter's default agent, found by name or spawned, becomes its channel's default; the
// first one found is the router's default as well.
void set_default_agents(channels::AgentRouter& router, KernelBridgeAdapter& lookup,
                        const std::vector<AdapterEntry>& adapters) {
  // Turned on by the first agent that is actually resolved, not by the first adapter. If
  // Telegram's agent cannot be spawned and Discord's is found, Discord's becomes the router's
  // general default.
  bool default_set = false;
  for (const auto& entry : adapters) {
    if (!entry.default_agent) continue;
    const std::string& agent_name = *entry.default_agent;
    const std::string adapter_name = entry.adapter->name();
    std::optional<AgentId> id;
    // Two layers are opened here: the lookup may fail, and a lookup that succeeds may hold no
    // agent. Either way id stays empty and the agent is spawned from its manifest next.
    if (auto found = lookup.find_agent_by_name(agent_name); found && *found) id = **found;
    if (!id) {
      auto spawned = lookup.spawn_agent_by_name(agent_name);
      // A default agent that cannot be had is only warned of. The loop goes on to the next
      // adapter, and this one still starts later, without a channel default.
      if (!spawned) {
        logger().warn(adapter_name + ": could not find or spawn default agent '" + agent_name +
                      "': " + spawned.error().text());
        continue;
      }
      id = *spawned;
    }
    // The default is filed under the channel type's key, not the adapter's name, because that is
    // what the router is asked by. Two adapters of one type would share the key, and the later one
    // would set it again.
    std::string key = channels::channel_key(entry.adapter->channel_type());
    logger().info(adapter_name + " default agent: " + agent_name + " (" + base::to_string(*id) +
                  ") [channel: " + key + "]");
    router.set_channel_default(key, *id, agent_name);
    if (!default_set) {
      router.set_default_agent(*id);
      default_set = true;
    }
  }
}

// The router of the bridge: the adapters' default agents, the bindings over the agents that
// exist now, and the broadcast routes.
std::shared_ptr<channels::AgentRouter> channel_router(kernel::Kernel& kernel,
                                                      KernelBridgeAdapter& lookup,
                                                      const std::vector<AdapterEntry>& adapters,
                                                      const ChannelBridgeSettings& settings) {
  auto router = std::make_shared<channels::AgentRouter>();
  // Runs before the agents are listed below, so that agents it spawns are among those registered
  // for the bindings.
  set_default_agents(*router, lookup, adapters);
  if (!settings.bindings.empty()) {
    // The agents are registered before the bindings are loaded, because bindings refer to agents
    // by name. Without bindings the listing is skipped altogether. Agents created later reach the
    // router through announce_agent.
    const auto listed = kernel.agents().registry().summaries();
    for (const auto& summary : *listed) {
      router->register_agent(summary.name, summary.id);
    }
    router->load_bindings(settings.bindings);
    logger().info("Loaded agent bindings into router",
                  {{"count", std::uint64_t{settings.bindings.size()}}});
  }
  // Set whether or not there are bindings: broadcast routes do not depend on the block above.
  router->set_broadcast(settings.broadcast);

  return router;
}

// Starts each adapter under the manager, registered with the kernel while it runs; the names
// started and the failures with their errors go into `result`.
void start_adapters(kernel::Kernel& kernel, channels::BridgeManager& manager,
                    const std::vector<AdapterEntry>& adapters, ChannelBridgeStart& result) {
  for (const auto& entry : adapters) {
    std::string name = entry.adapter->name();
    // Registered before the start, so that the adapter is already in the kernel's table when the
    // first message comes in. A failed start takes the entry out again, so the table ends up
    // holding those that run.
    kernel.channel_adapters().insert(name, entry.adapter);
    auto started = manager.start_adapter(entry.adapter);
    if (started) {
      logger().info(name + " channel bridge started");
      result.started.push_back(name);
    } else {
      kernel.channel_adapters().remove(name);
      logger().error("Failed to start " + name + " bridge: " + started.error().text());
      // A failure is recorded and the loop goes on, so one platform that cannot connect does not
      // keep the others down. The caller finds both lists in the result, in the order of the
      // adapters.
      result.failed.emplace_back(name, started.error().text());
    }
  }
}

}  // namespace

// Builds and starts a whole bridge: adapters from the sections, then the router, then the manager
// that runs them. It returns an empty result when no section is present or none yields an adapter,
// and sets the bridge only when at least one adapter started. Adapters that failed are listed in
// the result in either case. It holds no state of its own; ChannelBridgeService keeps what it
// returns.
ChannelBridgeStart start_channel_bridge(const std::shared_ptr<kernel::Kernel>& kernel,
                                        const ChannelBridgeSettings& settings,
                                        const ChannelEndpoints& endpoints) {
  const types::ChannelsConfig& channels = settings.channels;
  ChannelBridgeStart result;
  bool any = false;
  // Leaves early before any kernel handle is created, so a daemon without channels logs nothing
  // here.
  for (const auto& [name, present] : configured_sections(channels)) any = any || present;
  if (!any) return result;
  // A short-lived handle used only to find or spawn default agents. It is built without a channels
  // table, unlike the lasting handle below, because the start does not ask it about sections.
  KernelBridgeAdapter lookup(kernel);
  auto adapters = build_adapters(*kernel, channels, endpoints);
  if (adapters.empty()) return result;

  auto router = channel_router(*kernel, lookup, adapters, settings);

  // The lasting handle gets its own copy of the sections the adapters were built from. Its answers
  // on overrides and allowed senders therefore match the running adapters, even if the kernel's
  // configuration differs from them.
  auto handle = std::make_shared<KernelBridgeAdapter>(
      kernel,
      std::make_shared<const types::ChannelsConfig>(types::clone_channels_config(channels)));
  auto manager = std::make_shared<channels::BridgeManager>(handle, router);
  // The error wording and the typing interval are set before start_adapters, since messages may
  // arrive as soon as the first adapter is up and have to find the manager complete.
  manager->set_describe_error(
      [](std::string_view error) { return runtime::describe_llm_error_for_channel(error); });
  manager->set_typing_interval(endpoints.typing_interval);
  start_adapters(*kernel, *manager, adapters, result);
  // If every start failed, the manager is not handed out and is released when this function
  // returns. A caller can therefore take a null bridge to mean that nothing is running.
  if (!result.started.empty()) result.bridge = std::move(manager);
  return result;
}

// The handle shares ownership of the kernel, so the kernel lives at least as long as a bridge that
// uses it. The channels table may be null, in which case the section lookups read the kernel's own
// configuration. The start time taken here is what system_status counts from, so a restarted
// bridge counts from zero.
KernelBridgeAdapter::KernelBridgeAdapter(std::shared_ptr<kernel::Kernel> kernel,
                                         std::shared_ptr<const types::ChannelsConfig> channels)
    : kernel_(std::move(kernel)),
      channels_(std::move(channels)),
      started_at_(std::chrono::steady_clock::now()) {}

// Runs a turn and waits for its answer. turn_text gives the error its bridge kind and turns a
// silent turn into an empty text.
TextOrError KernelBridgeAdapter::send_message(const AgentId& agent, std::string_view message) {
  return turn_text(kernel_->send_message(agent, std::string(message)));
}

TextOrError KernelBridgeAdapter::send_message_with_phases(
    const AgentId& agent, std::string_view message,
    std::optional<std::vector<types::ContentBlock>> blocks, channels::ReplyPhaseSink on_phase) {
  kernel::MessageRequest request;
  // The text is derived before the blocks are moved on the next line; the other way round it would
  // be read from an emptied optional. When blocks are present the message argument is not used:
  // their text parts, or "[Image]", take its place.
  request.message = blocks ? blocks_turn_text(*blocks) : std::string(message);
  request.content_blocks = std::move(blocks);
  request.on_reply_phase = reply_phases_to(std::move(on_phase));
  return turn_text(kernel_->dispatch_agent_message(agent, std::move(request)));
}

TextOrError KernelBridgeAdapter::send_message_with_blocks(const AgentId& agent,
                                                          std::vector<types::ContentBlock> blocks) {
  // Computed in a statement of its own. Inside the call below, the order in which arguments are
  // evaluated is not fixed, and the blocks might already have been moved away.
  std::string text = blocks_turn_text(blocks);
  return turn_text(kernel_->send_message_with_blocks(agent, std::move(text), std::move(blocks)));
}

channels::ChannelResult<std::optional<AgentId>> KernelBridgeAdapter::find_agent_by_name(
    std::string_view name) {
  // An unknown name is a successful answer holding no agent, not an error, so callers have to test
  // both layers, as set_default_agents does.
  if (auto entry = kernel_->agents().registry().find_agent_entry_by_name(name)) {
    return std::optional<AgentId>(entry->id);
  }
  return std::optional<AgentId>();
}

channels::ChannelResult<std::vector<std::pair<AgentId, std::string>>>
KernelBridgeAdapter::list_agents() {
  std::vector<std::pair<AgentId, std::string>> out;
  // The listing is kept in a local while its entries are copied, so the result owns its names and
  // does not change when agents come and go afterwards.
  const auto listed = kernel_->agents().registry().summaries();
  for (const auto& summary : *listed) out.emplace_back(summary.id, summary.name);
  return out;
}

// Creates an agent from agents/<name>/agent.toml under the home folder. The steps run from cheap
// to costly: name, existence, bounded read, encoding, TOML, and the spawn last, so an error in the
// manifest leaves no agent behind. Each step reports its own error, and their kinds differ: a bad
// name or TOML is invalid input, an absent file is not found, and an unreadable one is a failure.
channels::ChannelResult<AgentId> KernelBridgeAdapter::spawn_agent_by_name(std::string_view name) {
  if (!plain_component(name)) {
    return std::unexpected(
        channels::ChannelError::invalid_input("Invalid agent name: " + std::string(name)));
  }
  std::filesystem::path path = std::filesystem::path(kernel_->config().home_dir) / "agents" /
                               std::string(name) / "agent.toml";
  std::error_code ec;
  // The error code overload keeps a denied or broken path from throwing in the middle of a chat
  // command; such a path is answered like an absent file.
  if (!std::filesystem::exists(path, ec) || ec) {
    return std::unexpected(
        channels::ChannelError::not_found("Manifest not found: " + path.string()));
  }
  // A hand-edited file: a named pipe or a device in its place must not hold the chat's turn.
  auto text = base::read_bounded_file(path, {base::kMaxHomeFileBytes, std::nullopt});
  if (!text) {
    return std::unexpected(
        channels::ChannelError::failed("Failed to read manifest: " + text.error().text()));
  }
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(channels::ChannelError::failed(
        "Failed to read manifest: stream did not contain valid UTF-8"));
  }
  auto manifest = types::parse_agent_manifest_toml(*text);
  if (!manifest) {
    return std::unexpected(channels::ChannelError::invalid_input("Invalid manifest TOML: " +
                                                                 manifest.error().message));
  }
  auto spawned = kernel_->agents().spawn_agent(std::move(*manifest));
  if (!spawned) {
    // Only the text gets a prefix; the kind from channel_error stays, so a refusal by the kernel
    // still reads as a refusal to the bridge.
    auto error = channel_error(spawned.error());
    error.message = "Failed to spawn agent: " + error.message;
    return std::unexpected(std::move(error));
  }
  return *spawned;
}

std::string KernelBridgeAdapter::system_status() {
  // Uses the steady clock, so setting the system clock does not change the uptime. The time runs
  // from the creation of this handle.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  started_at_)
                     .count();
  if (seconds < 0) seconds = 0;
  auto agents = list_agents();
  std::size_t count = agents ? agents->size() : 0;
  // Both values are truncated, and hours appear only from one full hour on: 3599 seconds read "59m
  // uptime", 3600 read "1h 0m uptime" and 3725 read "1h 2m uptime".
  auto hours = seconds / 3600;
  auto minutes = (seconds % 3600) / 60;
  if (seconds < 3600) {
    return "VelmirOS status: " + std::to_string(minutes) + "m uptime, " + std::to_string(count) +
           " agent(s)";
  }
  return "VelmirOS status: " + std::to_string(hours) + "h " + std::to_string(minutes) +
         "m uptime, " + std::to_string(count) + " agent(s)";
}

std::string KernelBridgeAdapter::list_models() {
  // The whole text is built inside the callback, because the models and groups hold pointers into
  // the catalog that may be used only while it is being read. The literals are wrapped in
  // std::string so that all returns of the lambda have one type, which its deduced return type
  // requires.
  return kernel_->agents().read_model_catalog([](const runtime::ModelCatalog* catalog) {
    if (!catalog)
      return std::string("No models available. Configure API keys to enable providers.");
    auto models = runtime::available_models(*catalog);
    if (models.empty()) {
      return std::string("No models available. Configure API keys to enable providers.");
    }
    // The map puts the providers in the order of their ids, not their display names, while models
    // of one provider keep the order in which available_models gave them.
    std::map<std::string, std::vector<const types::ModelCatalogEntry*>> groups;
    for (const auto* model : models) groups[model->provider].push_back(model);
    std::string out = "Available models (" + std::to_string(models.size()) + "):\n";
    for (const auto& [provider, entries] : groups) {
      // The id stands in as heading when the catalog has models of a provider it does not
      // describe, so those models are still listed.
      std::string display = provider;
      for (const auto& info : catalog->providers) {
        if (info.id == provider) {
          display = info.display_name;
          break;
        }
      }
      out += "\n" + display + ":\n";
      for (const auto* model : entries) {
        // The input price alone decides between the two forms. Prices of 3 and 15 read "
        // ($3.00/$15.00 per M)", and an input price of zero reads " (free/local)".
        std::string price = model->input_cost_per_m > 0
                                ? " ($" + fixed(model->input_cost_per_m, 2) + "/$" +
                                      fixed(model->output_cost_per_m, 2) + " per M)"
                                : " (free/local)";
        out += "  " + model->id + " \u2014 " + model->display_name + price + "\n";
      }
    }
    return out;
  });
}

std::string KernelBridgeAdapter::list_providers() {
  return kernel_->agents().read_model_catalog([](const runtime::ModelCatalog* catalog) {
    std::string out = "Providers:\n";
    // Without a catalog the heading alone is the answer, not an error.
    if (!catalog) return out;
    for (const auto& info : catalog->providers) {
      // Two states are named explicitly and whatever else the status may be reads as local. A
      // status added later would show as needing no key until it gets a wording here.
      std::string_view state = info.auth_status == runtime::AuthStatus::Configured ? "configured"
                               : info.auth_status == runtime::AuthStatus::Missing
                                   ? "not configured"
                                   : "local (no key needed)";
      out += "  " + info.id + " \u2014 " + info.display_name + " [" + std::string(state) + ", " +
             std::to_string(info.model_count) + " model(s)]\n";
    }
    return out;
  });
}

// Resets the agent's session through the kernel and answers with a fixed sentence. A failure goes
// through channel_error, so an agent that no longer exists comes back as not_found and the bridge
// can look it up again by name.
TextOrError KernelBridgeAdapter::reset_session(const AgentId& agent) {
  auto reset = kernel_->reset_agent_session(agent);
  if (!reset) return std::unexpected(channel_error(reset.error()));
  return std::string("Session reset. Chat history cleared.");
}

// The kernel's own report is passed on as the answer. A failure is given as a plain failure with
// its text and is not mapped to a kind, in contrast to reset_session.
TextOrError KernelBridgeAdapter::compact_session(const AgentId& agent) {
  auto compacted = kernel_->compact_agent_session(agent);
  if (!compacted) return std::unexpected(channels::ChannelError::failed(compacted.error().text()));
  return *compacted;
}

TextOrError KernelBridgeAdapter::set_model(const AgentId& agent, std::string_view model) {
  auto& registry = kernel_->agents().registry();
  // An empty name is a question, not a change: the current model and provider are shown and
  // nothing is written.
  if (model.empty()) {
    auto entry = registry.agent_entry_snapshot(agent);
    if (!entry) return std::unexpected(channels::ChannelError::not_found("Agent not found"));
    return "Current model: " + entry->manifest.model.model +
           " (provider: " + entry->manifest.model.provider + ")";
  }
  auto switched = kernel_->agents().set_agent_model(agent, std::string(model), std::nullopt);
  if (!switched) return std::unexpected(channel_error(switched.error()));
  // Read again after the switch, so that the answer shows what the registry now holds rather than
  // what was typed; the provider in particular was left for the kernel to settle. The agent may
  // have been removed in between, which is why the entry is tested once more.
  auto entry = registry.agent_entry_snapshot(agent);
  if (!entry) {
    return std::unexpected(channels::ChannelError::not_found("Agent not found after model switch"));
  }
  return "Model switched to: " + entry->manifest.model.model +
         " (provider: " + entry->manifest.model.provider + ")";
}

// Nothing running is an ordinary answer here, not an error, so the chat gets a sentence in both
// cases.
TextOrError KernelBridgeAdapter::stop_run(const AgentId& agent) {
  if (kernel_->agents().cancel_agent_run(agent)) return std::string("Run cancelled.");
  return std::string("No active run to cancel.");
}

TextOrError KernelBridgeAdapter::session_usage(const AgentId& agent) {
  auto usage = session_usage_estimate(*kernel_, agent);
  if (!usage) return std::unexpected(channel_error(usage.error()));
  // The figures are marked with a tilde because they are an estimate. The total is the sum of the
  // two shown: 1200 in and 300 out give 1500. The cost line is left out when the cost is zero, so
  // a local model shows tokens alone.
  std::string out = "Session usage:\n  Input: ~" + std::to_string(usage->input_tokens) +
                    " tokens\n  Output: ~" + std::to_string(usage->output_tokens) +
                    " tokens\n  Total: ~" +
                    std::to_string(usage->input_tokens + usage->output_tokens) + " tokens";
  if (usage->cost_usd > 0) out += "\n  Estimated cost: $" + fixed(usage->cost_usd, 4);
  return out;
}

TextOrError KernelBridgeAdapter::set_thinking(const AgentId&, bool on) {
  return std::string("Extended thinking ") + (on ? "enabled" : "disabled") +
         ". (This will take effect when supported by the model.)";
}

std::string KernelBridgeAdapter::list_skills() {
  // One snapshot serves the whole listing, so the count in the heading matches the lines below it
  // even if skills are being reloaded meanwhile. Disabled skills are counted and shown too, with a
  // mark at the end of the line.
  const auto registry = kernel_->skills().snapshot(std::nullopt);
  if (registry->skills().empty()) {
    return "No skills installed. Place skills in ~/.marlquin/skills/ or install from the "
           "marketplace.";
  }
  std::string out = "Installed skills (" + std::to_string(registry->skills().size()) + "):\n";
  for (const auto& [name, skill] : registry->skills()) {
    const auto& manifest = *skill.manifest;
    out += "  " + name + " \u2014 " + manifest.skill.description + " (" +
           std::string(skills::skill_runtime_variant(manifest.runtime.type)) + ", " +
           std::to_string(manifest.tools.provided.size()) + " tool(s))" +
           (skill.enabled ? "" : " [disabled]") + "\n";
  }
  return out;
}

std::string KernelBridgeAdapter::list_hands() {
  auto& registry = kernel_->hands().registry();
  auto definitions = registry.list_definitions();
  if (definitions.empty()) return "No hands available.";
  // Sorted by name through a projection, for a listing that stays the same from one call to the
  // next whatever order the registry keeps.
  std::ranges::sort(definitions, {}, &hands::HandDefinition::name);
  const auto instances = registry.list_instances();
  std::string out = "Available hands (" + std::to_string(definitions.size()) + "):\n";
  for (const auto& hand : definitions) {
    // Every requirement counts, optional ones too: a hand missing any of them needs setup.
    auto checked = registry.check_hand_requirements(hand.id);
    // A failed check counts as not ready, so the line then says "Setup needed". A hand with no
    // requirements is ready, because all_of holds for an empty list.
    const bool ready =
        checked && std::ranges::all_of(*checked, &hands::RequirementStatus::satisfied);
    out += "  " + hand.icon + " " + hand.name + " \u2014 " + hand.description + " [" +
           (ready ? "Ready" : "Setup needed") + "]\n";
  }
  // The second part appears only when something is active. Instances show the hand's id rather
  // than its name, and the same hand can appear in several lines if it has several instances.
  if (!instances.empty()) {
    out += "\nActive (" + std::to_string(instances.size()) + "):\n";
    for (const auto& instance : instances) {
      out += "  " + instance.agent_name + " \u2014 " + instance.hand_id + " (" +
             instance.status.text() + ")\n";
    }
  }
  return out;
}

channels::ChannelResult<void> KernelBridgeAdapter::authorize_channel_user(std::string_view channel,
                                                                          std::string_view user_id,
                                                                          std::string_view action) {
  const auto& users = kernel_->users();
  // What a command beyond plain chat needs: a registered owner or admin. With nobody
  // registered only plain chat is open.
  const bool privileged =
      action == "admin" || action == "spawn" || action == "kill" || action == "install_skill";
  if (users.size() == 0) {
    // With no users registered, "chat" is allowed and "spawn" is refused. This case must come
    // before the user lookup, which would otherwise turn everyone away as unrecognised.
    if (!privileged) return {};
    return std::unexpected(channels::ChannelError::refused(
        "This command needs a registered user with the owner or admin role. Add users to "
        "config.toml to enable it."));
  }
  auto user = users.user_for(channel, user_id);
  if (!user)
    return std::unexpected(
        channels::ChannelError::refused("Unrecognized user. Contact an admin to get access."));
  kernel::UserRole required = privileged ? kernel::UserRole::admin : kernel::UserRole::user;
  // Compares the roles by the order of the enum, so a role above the required one also passes, and
  // one ranked below user is refused even plain chat. For example, someone with the role user who
  // sends "kill" needs admin and gets a refusal naming KillAgent.
  if (user->role < required) {
    std::string_view action_name = action == "spawn"           ? "SpawnAgent"
                                   : action == "kill"          ? "KillAgent"
                                   : action == "install_skill" ? "InstallSkill"
                                   : privileged                ? "ModifyConfig"
                                                               : "ChatWithAgent";
    return std::unexpected(channels::ChannelError::refused(
        "Auth denied: User '" + user->name +
        "' (role: " + std::string(kernel::user_role_name(user->role)) + ") lacks permission for " +
        std::string(action_name) + " (requires: " + std::string(kernel::user_role_name(required)) +
        ")"));
  }
  return {};
}

namespace {

// The section's own list of the senders it accepts (an empty list accepts everyone, and so
// names nobody as the operator's).
const std::vector<std::string>* section_allowed_users(const types::ChannelsConfig& c,
                                                      std::string_view name) {
  // Each test requires both the name and a present section, so the dereference is sound. Channels
  // not named here give null, and sender_allowed then has only the registered users to go by.
  if (name == "telegram" && c.telegram) return &c.telegram->allowed_users.items;
  if (name == "discord" && c.discord) return &c.discord->allowed_users.items;
  if (name == "whatsapp" && c.whatsapp) return &c.whatsapp->allowed_users.items;
  if (name == "signal" && c.signal) return &c.signal->allowed_users.items;
  return nullptr;
}

// The session a sender has with an agent on a channel: the same one at every message, derived
// from the three so that nothing needs to be stored, and never the agent's main session.
base::Uuid stranger_session_id(const channels::AgentId& agent, std::string_view channel,
                               std::string_view user_id) {
  base::Sha256 hash;
  // A fixed label opens the hash, so these ids cannot coincide with hashes taken of the same texts
  // for another purpose. Changing the label, the order of the parts or the separator would give
  // every known sender a new session and leave the old ones unreachable by this route.
  hash.update("velmiros channel sender session");
  const std::string agent_text = base::to_string(agent);
  for (std::string_view part : {std::string_view(agent_text), channel, user_id}) {
    // A zero byte before each part keeps the borders apart: channel "ab" with user "c" and channel
    // "a" with user "bc" would otherwise hash alike. The length is given explicitly, because a
    // view made from the literal alone would stop at the zero and be empty.
    hash.update(std::string_view("\0", 1));
    hash.update(part);
  }
  const auto digest = hash.finish();
  base::Uuid id;
  // Takes the first sixteen of the digest's thirty-two bytes, as many as the id holds. The two
  // statements below then overwrite six of those bits.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  // A version 8 (name-based, own hash) UUID of the RFC variant.
  id.bytes[6] = static_cast<std::uint8_t>(0x80 | (id.bytes[6] & 0x0F));
  // The mask keeps the lower six bits and sets the top two to binary 10. A byte of 0xF3 becomes
  // 0xB3; in the same way a 0x5C at index 6 becomes 0x8C.
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));
  return id;
}

}  // namespace

bool KernelBridgeAdapter::sender_allowed(std::string_view channel, std::string_view user_id) {
  // An empty id is refused first, so that a platform which supplies no sender cannot match an
  // empty entry in a list.
  if (user_id.empty()) return false;
  // A registered user is accepted whatever the role, since what the role permits is decided in
  // authorize_channel_user. Failing that, the sender has to be in the section's own list, compared
  // exactly, letter case included.
  if (kernel_->users().user_for(channel, user_id)) return true;
  const types::ChannelsConfig& sections = channels_ ? *channels_ : kernel_->config().channels;
  const auto* listed = section_allowed_users(sections, channel);
  return listed && std::ranges::find(*listed, user_id) != listed->end();
}

TextOrError KernelBridgeAdapter::send_stranger_message(const AgentId& agent,
                                                       std::string_view message,
                                                       channels::StrangerTurn sender) {
  kernel::MessageRequest request;
  request.message = std::string(message);
  // When blocks are present they replace the message argument entirely. Here the line break
  // depends on the text gathered so far, so an empty first part leaves no blank line: parts "" and
  // "hi" give "hi", where blocks_turn_text would give "\nhi".
  if (sender.blocks) {
    request.message.clear();
    for (const auto& block : *sender.blocks) {
      if (const auto* part = std::get_if<types::ContentBlock::Text>(&block.value)) {
        if (!request.message.empty()) request.message += "\n";
        request.message += part->text;
      }
    }
    if (request.message.empty()) request.message = "[Image]";
    request.content_blocks = std::move(sender.blocks);
  }
  // The guest entry sends the turn into the sender's derived session, so that strangers see
  // neither one another's history nor the main session's. host_tools is passed on as the bridge
  // decided it; nothing is judged here.
  request.sender_id = sender.user_id;
  request.guest = kernel::GuestTurn{stranger_session_id(agent, sender.channel, sender.user_id),
                                    sender.host_tools};
  request.on_reply_phase = reply_phases_to(std::move(sender.on_phase));
  return turn_text(kernel_->dispatch_agent_message(agent, std::move(request)));
}

std::optional<types::ChannelOverrides> KernelBridgeAdapter::channel_overrides(
    std::string_view channel) {
  // Prefers the sections the bridge was started with, so that overrides go with the adapters that
  // are running. The kernel's configuration serves only a handle built without a table. The result
  // is a copy, independent of either.
  const types::ChannelsConfig& sections = channels_ ? *channels_ : kernel_->config().channels;
  if (const auto* overrides = section_overrides(sections, channel)) {
    return *overrides;
  }
  return std::nullopt;
}

void KernelBridgeAdapter::record_delivery(const AgentId& agent, std::string_view channel,
                                          std::string_view recipient, bool success,
                                          std::optional<std::string> error,
                                          std::optional<std::string> thread_id) {
  // The absent value means success to the receipt store. It is a view into the error parameter or
  // a literal, and both outlive the call. A failure without a text is recorded as "Unknown error",
  // and an error text given together with success is ignored.
  std::optional<std::string_view> failure;
  if (!success) failure = error ? std::string_view(*error) : std::string_view("Unknown error");
  kernel_->delivery_receipts().record_delivery(agent, channel, recipient, failure);
  if (!success) return;
  // Reached only after a successful delivery, so a failed attempt does not replace the last
  // channel that worked. The thread is stored only when there is one, and the whole object is
  // written anew, so an older thread id does not linger.
  nlohmann::json last = {{"channel", channel}, {"recipient", recipient}};
  if (thread_id) last["thread_id"] = *thread_id;
  // A last channel that cannot be stored leaves the one before; the receipt stays recorded.
  (void)kernel_->memory()->kv().kv_set(agent, "delivery.last_channel", last);
}

std::optional<std::string> KernelBridgeAdapter::check_auto_reply(const AgentId& agent,
                                                                 std::string_view message) {
  // The gate decides first, so a message that does not qualify costs no model call. Nothing is
  // returned both for "not meant for an automatic reply" and for a failed turn; the latter is
  // logged and kept out of the chat.
  if (!kernel::should_auto_reply(kernel_->config().auto_reply, message, "bridge", agent)) {
    return std::nullopt;
  }
  auto outcome = kernel_->send_message(agent, std::string(message));
  if (!outcome) {
    logger().warn("Auto-reply failed", {{"error", outcome.error().text()}});
    return std::nullopt;
  }
  return outcome->result.response;
}

std::string KernelBridgeAdapter::list_workflows() {
  auto workflows = kernel_->workflows().engine().list_workflows();
  // The listing is taken once, so the count in the heading and the lines agree. A workflow without
  // a description gets no dash.
  if (workflows.empty()) return "No workflows defined.";
  std::string out = "Workflows (" + std::to_string(workflows.size()) + "):\n";
  for (const auto& workflow : workflows) {
    out += "  " + workflow.name + " (" + std::to_string(workflow.steps.size()) + " step(s))" +
           (workflow.description.empty() ? "" : " \u2014 " + workflow.description) + "\n";
  }
  return out;
}

std::string KernelBridgeAdapter::run_workflow(std::string_view name, std::string_view input) {
  for (const auto& workflow : kernel_->workflows().engine().list_workflows()) {
    // Names are compared without regard to ASCII letter case, and the first match is the one that
    // runs. With workflows "Daily" and "daily" both defined, either spelling starts whichever is
    // listed first.
    if (!text::iequals_ascii(workflow.name, name)) continue;
    // A chat's run waits as long as the run takes and is not announced as a finished run.
    auto ran = kernel_->workflows().run_workflow_unannounced(workflow.id, std::string(input));
    // Removed by another task between the listing and the run.
    if (!ran) return "Failed to create workflow run.";
    // The result has two layers: the outer one says whether a run was made at all, the inner one
    // how it ended. Both must be tested before the text is taken out by the double dereference on
    // the next line.
    if (!*ran) return "Workflow '" + workflow.name + "' failed: " + ran->error();
    return "Workflow '" + workflow.name + "' completed:\n" + **ran;
  }
  return "Workflow '" + std::string(name) + "' not found. Use /workflows to list.";
}

std::string KernelBridgeAdapter::list_triggers() {
  auto triggers = kernel_->triggers().engine().list_triggers();
  if (triggers.empty()) return "No triggers configured.";
  std::string out = "Triggers (" + std::to_string(triggers.size()) + "):\n";
  for (const auto& trigger : triggers) {
    // The short id comes first because it is what the delete command takes. The prompt is cut with
    // utf8_prefix, so a long one in any script does not end in half a character.
    out += "  [" + short_id(trigger.id) + "] " + agent_label(*kernel_, trigger.agent_id) + " -> " +
           std::string(text::utf8_prefix(trigger.prompt_template, 40)) + " (" +
           trigger_pattern_debug(trigger.pattern) +
           ") fires:" + std::to_string(trigger.fire_count) + " [" +
           (trigger.enabled ? "on" : "off") + "]\n";
  }
  return out;
}

std::string KernelBridgeAdapter::create_trigger(std::string_view agent_name,
                                                std::string_view pattern_text,
                                                std::string_view prompt) {
  // The agent is checked before the pattern, so when both are wrong the answer concerns the agent.
  // The entry's id is what gets registered, so renaming the agent later does not detach the
  // trigger.
  auto entry = kernel_->agents().registry().find_agent_entry_by_name(agent_name);
  if (!entry) return "Agent '" + std::string(agent_name) + "' not found.";
  auto pattern = parse_trigger_pattern(pattern_text);
  if (!pattern) {
    return "Unknown pattern '" + std::string(pattern_text) +
           "'. Valid: lifecycle, spawned:<name>, terminated, system, system:<keyword>, memory, "
           "memory:<key>, match:<text>, all";
  }
  auto id = kernel_->triggers().engine().register_trigger(entry->id, std::move(*pattern),
                                                          std::string(prompt), 0);
  return "Trigger created [" + short_id(id) + "] for agent '" + std::string(agent_name) + "'.";
}

std::string KernelBridgeAdapter::delete_trigger(std::string_view prefix) {
  // Collects all matches before acting, because the number of them decides: none and several are
  // answered with a message, and only a single match is removed. Taking the first hit would delete
  // something the user did not single out.
  std::vector<base::Uuid> matches;
  for (const auto& trigger : kernel_->triggers().engine().list_triggers()) {
    if (base::to_string(trigger.id).starts_with(prefix)) matches.push_back(trigger.id);
  }
  if (matches.empty()) return "No trigger found matching '" + std::string(prefix) + "'.";
  if (matches.size() > 1) {
    return std::to_string(matches.size()) + " triggers match '" + std::string(prefix) +
           "'. Be more specific.";
  }
  // The trigger may have gone between the listing and this call, for instance by another chat's
  // command; the engine's answer reveals that.
  if (!kernel_->triggers().engine().remove_trigger(matches[0])) return "Failed to remove trigger.";
  return "Trigger [" + short_id(matches[0]) + "] removed.";
}

std::string KernelBridgeAdapter::list_schedules() {
  auto jobs = kernel_->cron().jobs().list_jobs();
  if (jobs.empty()) return "No scheduled jobs.";
  std::string out = "Cron jobs (" + std::to_string(jobs.size()) + "):\n";
  // Formats in UTC and does not say so in the text. gmtime_r writes into a local, unlike gmtime,
  // which shares one static buffer between threads. The longer format needs 16 characters, well
  // within the buffer.
  auto utc = [](base::TimePoint time, const char* format) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer);
  };
  for (const auto& meta : jobs) {
    const auto& job = meta.job;
    std::string schedule;
    if (const auto* cron = std::get_if<types::CronSchedule::Cron>(&job.schedule.value)) {
      schedule = cron->expr;
    } else if (const auto* every = std::get_if<types::CronSchedule::Every>(&job.schedule.value)) {
      schedule = "every " + std::to_string(every->every_secs) + "s";
    } else {
      // The last kind is taken without a test. If the variant gains a fourth alternative, std::get
      // throws std::bad_variant_access here, so it needs a branch of its own above.
      schedule =
          "at " + utc(std::get<types::CronSchedule::At>(job.schedule.value).at, "%Y-%m-%d %H:%M");
    }
    std::string last = job.last_run ? utc(*job.last_run, "%m-%d %H:%M") : "never";
    out += "  [" + short_id(job.id) + "] " + job.name + " \u2014 " + schedule + " (" +
           agent_label(*kernel_, job.agent_id) + ") last:" + last + " [" +
           (job.enabled ? "on" : "off") + "]\n";
  }
  return out;
}

std::string KernelBridgeAdapter::manage_schedule(std::string_view action,
                                                 const std::vector<std::string>& args) {
  // Joins the arguments from the first index up to but not including the second, with single
  // spaces. The extra bound by args.size() makes a too large end harmless. Runs of spaces in what
  // the user typed are not restored.
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < args.size(); ++i) {
      if (i > from) out += " ";
      out += args[i];
    }
    return out;
  };
  // Works on a fresh listing at each use and hands back copies of the jobs, which stay valid when
  // the table changes afterwards.
  auto matching = [&](const std::string& prefix) {
    std::vector<kernel::CronJob> found;
    for (auto& meta : kernel_->cron().jobs().list_jobs()) {
      if (base::to_string(meta.job.id).starts_with(prefix)) found.push_back(std::move(meta.job));
    }
    return found;
  };
  // Words both answers for a count other than one, so del and run call it only after that test;
  // given a count of one it would still say "Be more specific".
  auto ambiguous = [](std::size_t count, const std::string& prefix) {
    if (count == 0) return "No job found matching '" + prefix + "'.";
    return std::to_string(count) + " jobs match '" + prefix + "'. Be more specific.";
  };
  if (action == "add") {
    // Seven is the agent, the five cron fields and at least one word of message; fewer cannot form
    // a job.
    if (args.size() < 7) {
      return "Usage: /schedule add <agent> <min> <hour> <dom> <month> <dow> <message>";
    }
    auto entry = kernel_->agents().registry().find_agent_entry_by_name(args[0]);
    if (!entry) return "Agent '" + args[0] + "' not found.";
    // With the arguments ops 0 9 * * 1 send report, the fields at 1 to 5 give "0 9 * * 1" and the
    // rest from 6 gives "send report". The job is then named chat-ops. The expression is not
    // checked here; a refusal by add_and_save is passed on as the answer.
    const std::string expr = join(1, 6);
    const std::string message = join(6, args.size());
    kernel::CronJob job;
    job.id = base::new_uuid_v4();
    job.agent_id = entry->id;
    job.name = "chat-" + entry->name;
    job.enabled = true;
    job.schedule.value = types::CronSchedule::Cron{expr, std::nullopt};
    job.action.value = types::CronAction::AgentTurn{message, std::nullopt, std::nullopt};
    job.delivery.value = types::CronDelivery::None{};
    job.created_at = std::chrono::system_clock::now();
    auto added = kernel_->cron().jobs().add_and_save(std::move(job), false);
    if (!added) return "Failed to create job: " + added.error().text();
    // Adding and saving can part ways: the job is in place although the file could not be written.
    // The chat is told of the success, and the log keeps the reason the job may be missing after a
    // restart.
    if (added->save_error)
      logger().warn("Could not save the cron jobs", {{"error", added->save_error->text()}});
    return "Job [" + short_id(added->value) + "] created: '" + expr + "' -> " + args[0] + ": \"" +
           message + "\"";
  }
  if (action == "del") {
    if (args.empty()) return "Usage: /schedule del <id-prefix>";
    auto found = matching(args[0]);
    if (found.size() != 1) return ambiguous(found.size(), args[0]);
    // Removal goes by the full id of the match, not by the prefix, so a job added meanwhile with
    // the same beginning is not touched. The job may also have vanished since the listing, and
    // then the error is the answer.
    auto removed = kernel_->cron().jobs().remove_and_save(found[0].id);
    if (!removed) return "Failed to remove job: " + removed.error().text();
    if (removed->save_error)
      logger().warn("Could not save the cron jobs", {{"error", removed->save_error->text()}});
    return "Job [" + short_id(found[0].id) + "] '" + removed->value.name + "' removed.";
  }
  if (action == "run") {
    if (args.empty()) return "Usage: /schedule run <id-prefix>";
    auto found = matching(args[0]);
    if (found.size() != 1) return ambiguous(found.size(), args[0]);
    // Runs the copy taken by the listing and waits for it, since its output is part of the reply.
    // The job's schedule is not consulted by this code: the command runs it at once.
    auto ran = kernel_->cron().execute_cron_job(found[0]);
    if (!ran) return "Failed to run job: " + ran.error().text();
    return "Job [" + short_id(found[0].id) + "] ran:\n" + *ran;
  }
  return "Unknown schedule action. Use: add, del, run";
}

std::string KernelBridgeAdapter::list_approvals() {
  auto pending = kernel_->approvals().list_pending();
  if (pending.empty()) return "No pending approvals.";
  std::string out = "Pending approvals (" + std::to_string(pending.size()) + "):\n";
  auto now = std::chrono::system_clock::now();
  // Indexed by the numeric value of risk_level, so the names have to stay in the order of that
  // enum, from zero and without gaps. A level added to the enum needs a name here, or the index
  // runs past the end.
  static constexpr std::string_view kRisk[] = {"Low", "Medium", "High", "Critical"};
  for (const auto& request : pending) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - request.requested_at).count();
    // Seconds up to 59 and whole minutes from 60 on, rounded down: 59 reads "59s", 119 reads "1m"
    // and 7200 reads "120m". There is no step up to hours.
    std::string age_text = age <= 59 ? std::to_string(age) + "s" : std::to_string(age / 60) + "m";
    out += "  [" + short_id(request.id) + "] " + request.agent_id + " \u2014 " + request.tool_name +
           " (" + std::string(kRisk[static_cast<int>(request.risk_level)]) + ") age:" + age_text +
           "\n";
    if (!request.action_summary.empty()) out += "    " + request.action_summary + "\n";
  }
  return out + "\nUse /approve <id> or /reject <id>";
}

std::string KernelBridgeAdapter::resolve_approval(std::string_view prefix, bool approve,
                                                  std::string_view channel,
                                                  std::string_view user_id) {
  // The matches are moved out of a listing that belongs to this call, so the pending requests
  // themselves are untouched. As with triggers, nothing is decided unless exactly one matches.
  std::vector<kernel::ApprovalRequest> matches;
  for (auto& request : kernel_->approvals().list_pending()) {
    if (base::to_string(request.id).starts_with(prefix)) matches.push_back(std::move(request));
  }
  if (matches.empty()) return "No pending approval matching '" + std::string(prefix) + "'.";
  if (matches.size() > 1) {
    return std::to_string(matches.size()) + " approvals match '" + std::string(prefix) +
           "'. Be more specific.";
  }
  const auto& request = matches[0];
  // The channel and the sender's id go along with the decision, so that the approval code can
  // weigh who is answering. This method makes no check of its own on the sender's rights; a
  // refusal comes back as the error text.
  auto resolved = kernel::resolve_approval_from_channel(
      kernel_->approvals(), kernel_->users(), channel, user_id, request.id,
      approve ? kernel::ApprovalDecision::Approved : kernel::ApprovalDecision::Denied);
  if (!resolved) return "Failed to resolve approval: " + resolved.error().text();
  return std::string(approve ? "Approved" : "Rejected") + " [" + short_id(request.id) + "] " +
         request.tool_name + " \u2014 " + request.agent_id;
}

std::string KernelBridgeAdapter::budget_status() {
  // The budget is copied once, so the three lines and the threshold below come from the same
  // settings even if the limits are changed while the text is built. A usage figure that cannot be
  // read is shown as zero spending.
  const types::BudgetConfig budget = kernel_->global_budget();
  const auto& usage = *kernel_->usage();
  // A limit of zero or less means none, which also keeps the division from running on zero.
  // Spending 1.25 of 5 reads "$1.2500 / $5.00 (25.0%)", and without a limit "$1.2500 / unlimited".
  // Spending has four decimals because single turns can cost fractions of a cent.
  auto line = [](double spend, double limit) {
    std::string limit_text = limit > 0 ? "$" + fixed(limit, 2) : "unlimited";
    std::string share = limit > 0 ? " (" + fixed(spend / limit * 100.0, 1) + "%)" : "";
    return "$" + fixed(spend, 4) + " / " + limit_text + share;
  };
  double threshold = budget.alert_threshold * 100.0;
  // Bounded before the cast, since converting a double outside the target's range is undefined in
  // C++. A threshold of 0.5 shows 50, and the fraction is cut off, not rounded: 0.125 shows 12.
  std::uint64_t shown = threshold <= 0              ? 0
                        : threshold >= 4294967295.0 ? 4294967295u
                                                    : static_cast<std::uint64_t>(threshold);
  return "Budget Status:\n\nHourly:  " +
         line(usage.cost_last_hour().value_or(0.0), budget.max_hourly_usd) +
         "\nDaily:   " + line(usage.cost_today().value_or(0.0), budget.max_daily_usd) +
         "\nMonthly: " + line(usage.cost_this_month().value_or(0.0), budget.max_monthly_usd) +
         "\n\nAlert threshold: " + std::to_string(shown) + "%";
}

std::string KernelBridgeAdapter::peer_status() {
  // Three states are told apart before any listing: switched off in the configuration, switched on
  // but without a registry, and running with no peers. The order matters, because the missing
  // registry would otherwise be reported as a node that failed to start.
  if (!kernel_->config().network_enabled) {
    return "KVN peer network is disabled. Set network_enabled = true in config.toml.";
  }
  auto registry = kernel_->peer_registry();
  if (!registry) return "KVN peer node not started.";
  const auto peers = registry->list_peers();
  if (peers.empty()) return "KVN network enabled but no peers connected.";
  std::string text = "KVN Peers (" + std::to_string(peers.size()) + " connected):\n";
  for (const auto& peer : peers) {
    text += "  " + peer.node_id + " \u2014 " + peer.address + " (" +
            std::string(wire::peer_state_name(peer.state)) + ")\n";
  }
  return text;
}

std::string KernelBridgeAdapter::list_a2a_agents() {
  auto agents = kernel_->external_a2a_agents().snapshot();
  if (agents.empty()) {
    return "No external A2A agents discovered.\nUse the dashboard or API to discover agents.";
  }
  std::string out = "External A2A Agents (" + std::to_string(agents.size()) + "):\n";
  for (const auto& [key, card] : agents) {
    // Shows the card's name beside the key the snapshot files it under, so two agents with the
    // same name can still be told apart.
    out += "  " + card.name + " \u2014 " + key + "\n";
    if (!card.description.empty()) {
      std::string_view d = card.description;
      if (d.size() > 60) {
        // Moves back while the byte at the cut is a UTF-8 continuation byte, so a character is
        // kept whole or left out. If a three-byte character fills bytes 59 to 61, the cut goes
        // from 60 to 59 and the text ends before it. Reading d[60] is in range because the size is
        // above 60.
        std::size_t cut = 60;
        while (cut > 0 && (static_cast<unsigned char>(d[cut]) & 0xC0) == 0x80) --cut;
        d = d.substr(0, cut);
      }
      out += "    " + std::string(d) + "\n";
    }
  }
  return out;
}

ChannelBridgeService::ChannelBridgeService(const std::shared_ptr<kernel::Kernel>& kernel,
                                           ChannelEndpoints endpoints)
    : kernel_(kernel), endpoints_(std::move(endpoints)) {
  // As config.toml lists them: the positions a client reads before its first change are the
  // file's. The router sorts its own copy, so matching does not depend on this order.
  if (kernel) bindings_ = kernel->config().bindings;
}

// Stopping here joins the starter thread, which captures this object, and ends the running bridge
// before any member is destroyed.
ChannelBridgeService::~ChannelBridgeService() {
  stop();
}

// Returns a copy made under the lock, so the caller can walk it while others change the list.
// Positions in it are what remove_binding takes, and they hold only until the next change.
std::vector<types::AgentBinding> ChannelBridgeService::list_bindings() const {
  std::lock_guard lock(bindings_mutex_);
  return bindings_;
}

// Changes the service's own list only. The router of a running bridge has its own copy, so the new
// binding takes effect with the next restart, which reads this list. Adding also sorts, so earlier
// positions may shift.
void ChannelBridgeService::add_binding(types::AgentBinding binding) {
  std::lock_guard lock(bindings_mutex_);
  add_bindings_sorted(bindings_, {std::move(binding)});
}

bool ChannelBridgeService::remove_binding(std::size_t index) {
  std::lock_guard lock(bindings_mutex_);
  // The index is checked under the same lock as the erase, so it cannot go stale between the two.
  // An index past the end changes nothing and returns false.
  if (index >= bindings_.size()) return false;
  bindings_.erase(bindings_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

ChannelBridgeStart ChannelBridgeService::restart(const ChannelBridgeSettings& settings) {
  // One restart at a time, so that no bridge is started beside another.
  std::lock_guard serial(restart_mutex_);
  // The old bridge is stopped completely before the new one is built, because adapters of both
  // would otherwise compete for the same ports and connections. If the kernel is gone by then, the
  // answer is empty and nothing runs.
  stop_running();
  auto kernel = kernel_.lock();
  if (!kernel) return {};
  {
    // The live sections are replaced before the adapters start from them, so that a listing
    // read while they connect shows the sections being started, not those just stopped.
    std::lock_guard lock(mutex_);
    live_ = std::make_shared<const types::ChannelsConfig>(
        types::clone_channels_config(settings.channels));
  }
  // The bindings in the given settings are replaced with the service's own list, so changes made
  // through add_binding and remove_binding survive a restart.
  ChannelBridgeSettings live = settings;
  live.bindings = list_bindings();
  // Runs without mutex_, so running() and live_channels() can answer while adapters connect.
  // restart_mutex_ is still held, which keeps other restarts and stops waiting until this start
  // has finished. Only the results are stored under mutex_ afterwards.
  auto start = start_channel_bridge(kernel, live, endpoints_);
  std::lock_guard lock(mutex_);
  bridge_ = start.bridge;
  started_ = start.started;
  return start;
}

void ChannelBridgeService::restart_in_background(ChannelBridgeSettings settings) {
  // Waits for an earlier background restart before beginning the next, so requests run in the
  // order they came and one thread member is enough. The call itself can therefore block for as
  // long as the earlier restart takes.
  std::lock_guard lock(starter_mutex_);
  if (starter_.joinable()) starter_.join();
  // restart() stores what started in the service itself; its answer is not needed here.
  starter_ = std::jthread([this, settings = std::move(settings)] { (void)restart(settings); });
}

namespace {

// The closing line of a hot reload: how many channels run now, and which.
ChannelBridgeStart reloaded(ChannelBridgeStart start) {
  // Joins the started names into one bracketed text for the log and hands the start back
  // unchanged, so reload can return it directly.
  std::string names = "[";
  for (std::size_t i = 0; i < start.started.size(); ++i) {
    if (i > 0) names += ", ";
    names += text::debug_quoted(start.started[i]);
  }
  names += "]";
  logger().info("Channel hot-reload complete",
                {{"started", std::uint64_t{start.started.size()}}, {"channels", names}});
  return start;
}

}  // namespace

ApiOpResult<ChannelBridgeStart> ChannelBridgeService::reload() {
  // The service holds the kernel weakly, so it does not keep the kernel alive. The lock taken here
  // keeps it alive for the whole reload once it succeeds.
  auto kernel = kernel_.lock();
  if (!kernel) return std::unexpected(ApiOpError::not_running("The kernel is not running"));
  const std::filesystem::path home = kernel->config().home_dir;
  const std::filesystem::path file = home / "config.toml";
  // No file: no chat section is configured. A file that does not load is refused before
  // anything stops, so the running bridge stays.
  ChannelBridgeSettings settings{{}, {}, kernel->config().broadcast};
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    // Loaded and checked completely before stop_running below; this order is what keeps the old
    // bridge running when the file has an error.
    auto config = kernel::load_config_checked(file);
    if (!config) return std::unexpected(ApiOpError::invalid_input(config.error().message));
    settings = bridge_settings_of(*config);
  }
  {
    // The lock lives in a block of its own because restart() takes the same mutex again. Stopping
    // here as well as there is harmless: the second stop finds no bridge, unless another restart
    // came in between, and then it stops that one.
    std::lock_guard serial(restart_mutex_);
    stop_running();
  }
  // Secrets written since the start reach the daemon's own map, never the process environment;
  // the old adapters are gone by now, only the new ones start from them.
  load_secrets_env(home);
  return reloaded(restart(settings));
}

void ChannelBridgeService::stop() {
  {
    std::lock_guard lock(starter_mutex_);
    // The id test keeps the starter thread from joining itself, which would be an error, should it
    // ever reach stop(). Joining under starter_mutex_ cannot block the starter, because restart()
    // does not take that mutex. The block ends before restart_mutex_ is taken, so the two are not
    // held together.
    if (starter_.joinable() && starter_.get_id() != std::this_thread::get_id()) starter_.join();
  }
  std::lock_guard serial(restart_mutex_);
  stop_running();
}

// Takes down whatever runs and is harmless when nothing does. Its callers hold restart_mutex_, and
// it must stay that way: otherwise a start could store a new bridge while the old one is still
// stopping.
void ChannelBridgeService::stop_running() {
  std::shared_ptr<channels::BridgeManager> bridge;
  std::vector<std::string> started;
  {
    std::lock_guard lock(mutex_);
    // The bridge and its names are swapped out under the lock, and the slow part runs without it.
    // From this moment running() shows nothing, and announce_agent finds no bridge.
    bridge.swap(bridge_);
    started.swap(started_);
  }
  if (!bridge) return;
  // The manager is stopped first and the adapters after it. The names leave the kernel's table one
  // by one as their adapters stop; if the kernel is gone there is no table left to tidy. The local
  // pointer keeps the manager alive to the end of the function.
  bridge->stop();
  auto kernel = kernel_.lock();
  for (const auto& adapter : bridge->adapters()) {
    // Shutting down: an adapter that fails to stop is dropped with the bridge anyway.
    (void)adapter->stop();
    if (kernel) kernel->channel_adapters().remove(adapter->name());
  }
  // Replies still being written get a bounded time before the adapters go.
  (void)bridge->message_tasks()->wait_idle(std::chrono::seconds(10));
}

std::shared_ptr<const types::ChannelsConfig> ChannelBridgeService::live_channels() const {
  // Hands out shared ownership of an immutable table. A restart puts a new table in its place
  // instead of changing this one, so a reader may keep using what it got. It is null until the
  // first restart has set it, and stopping the bridge does not clear it.
  std::lock_guard lock(mutex_);
  return live_;
}

std::vector<std::string> ChannelBridgeService::running() const {
  // Names of the adapters that started, copied under the lock. The list is empty while a restart
  // is under way, because stop_running clears it and restart stores the new names only at the end.
  std::lock_guard lock(mutex_);
  return started_;
}

void ChannelBridgeService::announce_agent(std::string name, const base::Uuid& id) {
  // Tells the running router of an agent created after its start, so that bindings and lookups by
  // name can find it. Without a bridge the call does nothing; the next start registers the agents
  // that exist then, if there are bindings. Holding the lock keeps the bridge from being swapped
  // out during the registration.
  std::lock_guard lock(mutex_);
  if (bridge_) bridge_->router()->register_agent(std::move(name), id);
}

}  // namespace velmiros::api
