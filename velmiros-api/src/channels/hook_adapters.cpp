// The webhook platforms' adapters as the bridge builds them.
#include "channels/hook_adapters.hpp"

#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/channels/flock/flock_adapter.hpp"
#include "velmiros/channels/google_chat/google_chat_adapter.hpp"
#include "velmiros/channels/messenger/messenger_adapter.hpp"
#include "velmiros/channels/pumble/pumble_adapter.hpp"
#include "velmiros/channels/teams/teams_adapter.hpp"
#include "velmiros/channels/viber/viber_adapter.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/types/config/flock.hpp"
#include "velmiros/types/config/google_chat.hpp"
#include "velmiros/types/config/messenger.hpp"
#include "velmiros/types/config/pumble.hpp"
#include "velmiros/types/config/teams.hpp"
#include "velmiros/types/config/viber.hpp"

namespace velmiros::api {
namespace {

// Takes its text by value so that callers can move a token in. For a heap-held string the
// parameter then owns the very buffer that held the token, and wiping it leaves no second copy
// there.
extensions::SecretText secret_text(std::string value) {
  extensions::SecretText text(value);
  // Has to follow the construction above, which reads `value`; the other way round the secret
  // would be built from wiped text.
  extensions::wipe_text(value);
  return text;
}

}  // namespace

std::string setting_or(const char* name, std::string_view fallback) {
  // A variable that is set but empty counts as unset, so an empty VELMIROS_FLOCK_API_URL still
  // gives the public address. The value is not trimmed.
  if (auto set = base::process_env().get(name); set && !set->empty()) return *set;
  return std::string(fallback);
}

// All the builders below call this, so one variable moves every listener made here to another
// interface. The ports stay separate, taken from each section.
std::string channel_webhook_host() {
  return setting_or("VELMIROS_CHANNEL_WEBHOOK_HOST", channels::kWebhookLoopback);
}

std::string optional_channel_secret(const kernel::Kernel& kernel, std::string_view name) {
  // An empty result from the kernel does not end the search: the environment variable is tried
  // next.
  if (auto secret = kernel.resolve_credential(name); secret && !secret->empty()) return *secret;
  // Absent and empty both come out as "", so a caller cannot tell them apart.
  return base::process_env().get(std::string(name)).value_or("");
}

// Pumble: VELMIROS_PUMBLE_API_URL; events are checked with the credential PUMBLE_SIGNING_SECRET.
std::optional<HookAdapter> build_pumble(const kernel::Kernel& kernel,
                                        const types::ChannelsConfig& channels) {
  // The section is dereferenced unchecked: the caller must call this only when the configuration
  // has a Pumble section. The same precondition holds for each builder below with its own section.
  const auto& section = *channels.pumble;
  auto token = read_channel_token(kernel, section.bot_token_env, "Pumble");
  // Without a token there is nothing to build, and this leaves before any setting is read. The
  // other builders follow the same order.
  if (!token) return std::nullopt;
  channels::PumbleSettings settings;
  settings.api_base = setting_or("VELMIROS_PUMBLE_API_URL", channels::kPumblePublicApi);
  settings.listen_host = channel_webhook_host();
  // The bot token and the signing secret are neighbouring arguments of one type, so swapping them
  // would still compile. `token` and `settings` are moved from here and must not be used
  // afterwards.
  return HookAdapter{std::make_shared<channels::PumbleAdapter>(
                         secret_text(std::move(*token)),
                         secret_text(optional_channel_secret(kernel, "PUMBLE_SIGNING_SECRET")),
                         section.webhook_port, std::move(settings)),
                     section.default_agent};
}

// Viber: VELMIROS_VIBER_API_URL; callbacks are signed with the auth token itself.
std::optional<HookAdapter> build_viber(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels) {
  const auto& section = *channels.viber;
  // The one secret Viber needs. It serves for calls and for checking callbacks, so no second
  // credential is looked up.
  auto token = read_channel_token(kernel, section.auth_token_env, "Viber");
  if (!token) return std::nullopt;
  channels::ViberSettings settings;
  settings.api_base = setting_or("VELMIROS_VIBER_API_URL", channels::kViberPublicApi);
  settings.listen_host = channel_webhook_host();
  // Unlike its neighbours this adapter is also given the section's webhook_url, next to the port
  // it listens on. The default agent is copied into the result, which therefore does not depend on
  // the configuration living on.
  return HookAdapter{
      std::make_shared<channels::ViberAdapter>(secret_text(std::move(*token)), section.webhook_url,
                                               section.webhook_port, std::move(settings)),
      section.default_agent};
}

// Messenger: VELMIROS_MESSENGER_API_URL (with its version path); deliveries are checked with the
// credential MESSENGER_APP_SECRET.
std::optional<HookAdapter> build_messenger(const kernel::Kernel& kernel,
                                           const types::ChannelsConfig& channels) {
  const auto& section = *channels.messenger;
  auto page_token = read_channel_token(kernel, section.page_token_env, "Messenger (page)");
  // The page token decides whether the adapter exists at all; the verify token below does not.
  if (!page_token) return std::nullopt;
  // A missing verify token is carried on as an empty text, and the adapter is still built.
  auto verify_token = read_channel_token(kernel, section.verify_token_env, "Messenger (verify)");
  channels::MessengerSettings settings;
  settings.graph_api_base = setting_or("VELMIROS_MESSENGER_API_URL", channels::kMessengerPublicApi);
  settings.listen_host = channel_webhook_host();
  // Three secrets of one type stand in a row: page token, verify token, app secret. The compiler
  // cannot catch a wrong order, so keep it in step with the adapter's constructor.
  return HookAdapter{
      std::make_shared<channels::MessengerAdapter>(
          secret_text(std::move(*page_token)), secret_text(verify_token.value_or("")),
          secret_text(optional_channel_secret(kernel, "MESSENGER_APP_SECRET")),
          section.webhook_port, std::move(settings)),
      section.default_agent};
}

// Flock: VELMIROS_FLOCK_API_URL (with its version path); event tokens are checked with the
// credential FLOCK_APP_SECRET.
std::optional<HookAdapter> build_flock(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels) {
  // Same shape as Pumble: one required token, one optional secret of a fixed name, one address.
  const auto& section = *channels.flock;
  auto token = read_channel_token(kernel, section.bot_token_env, "Flock");
  if (!token) return std::nullopt;
  channels::FlockSettings settings;
  settings.api_base = setting_or("VELMIROS_FLOCK_API_URL", channels::kFlockPublicApi);
  settings.listen_host = channel_webhook_host();
  // The bot token comes first and the secret for event tokens second. `default_agent` travels
  // beside the adapter, not into it.
  return HookAdapter{std::make_shared<channels::FlockAdapter>(
                         secret_text(std::move(*token)),
                         secret_text(optional_channel_secret(kernel, "FLOCK_APP_SECRET")),
                         section.webhook_port, std::move(settings)),
                     section.default_agent};
}

// Teams: VELMIROS_TEAMS_TOKEN_URL, VELMIROS_TEAMS_SERVICE_URL and VELMIROS_TEAMS_OPENID_URL
// (where the keys that sign inbound activities are published).
std::optional<HookAdapter> build_teams(const kernel::Kernel& kernel,
                                       const types::ChannelsConfig& channels) {
  const auto& section = *channels.teams;
  // Here the required credential is the app's password. The app id is plain configuration and goes
  // to the adapter unwrapped.
  auto password = read_channel_token(kernel, section.app_password_env, "Teams");
  if (!password) return std::nullopt;
  channels::TeamsSettings settings;
  settings.token_url = setting_or("VELMIROS_TEAMS_TOKEN_URL", channels::kTeamsTokenUrl);
  settings.service_url = setting_or("VELMIROS_TEAMS_SERVICE_URL", channels::kTeamsServiceUrl);
  settings.openid_url = setting_or("VELMIROS_TEAMS_OPENID_URL", channels::kTeamsOpenIdUrl);
  settings.listen_host = channel_webhook_host();
  // The tenant list is passed as configured; nothing here filters it or fills it in.
  return HookAdapter{std::make_shared<channels::TeamsAdapter>(
                         section.app_id, secret_text(std::move(*password)), section.webhook_port,
                         section.allowed_tenants.items, std::move(settings)),
                     section.default_agent};
}

// Google Chat: VELMIROS_GOOGLE_CHAT_API_URL, VELMIROS_GOOGLE_TOKEN_URL (when the key names no
// token endpoint) and VELMIROS_GOOGLE_CHAT_KEYS_URL; events are checked for the project number
// the setting GOOGLE_CHAT_AUDIENCE names.
std::optional<HookAdapter> build_google_chat(const kernel::Kernel& kernel,
                                             const types::ChannelsConfig& channels) {
  const auto& section = *channels.google_chat;
  // What is read is a whole service account key, not a short token. It is handled as a secret all
  // the same and moved into the adapter.
  auto key = read_channel_token(kernel, section.service_account_env, "Google Chat");
  if (!key) return std::nullopt;
  channels::GoogleChatSettings settings;
  settings.api_base = setting_or("VELMIROS_GOOGLE_CHAT_API_URL", channels::kGoogleChatPublicApi);
  settings.token_endpoint = setting_or("VELMIROS_GOOGLE_TOKEN_URL", channels::kGoogleTokenEndpoint);
  settings.keys_url = setting_or("VELMIROS_GOOGLE_CHAT_KEYS_URL", channels::kGoogleChatKeys);
  // Looked up like a credential, so the vault can supply it as well as the environment, but it
  // goes into the settings as plain text and not through secret_text.
  settings.audience = optional_channel_secret(kernel, "GOOGLE_CHAT_AUDIENCE");
  settings.listen_host = channel_webhook_host();
  // The settings must be complete before this call, since they are moved into the adapter.
  return HookAdapter{std::make_shared<channels::GoogleChatAdapter>(
                         secret_text(std::move(*key)), section.space_ids.items,
                         section.webhook_port, std::move(settings)),
                     section.default_agent};
}

}  // namespace velmiros::api
