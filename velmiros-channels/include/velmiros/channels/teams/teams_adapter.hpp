// The Teams adapter for one Bot Framework bot: activities arrive as POSTs to "/api/messages" on
// the adapter's webhook port, replies go to the connector's conversation activities with an
// access token of the client-credentials grant, cached until five minutes before it expires.
// An activity counts only with the Bot Framework's bearer token: RS256 under one of its
// published keys, issued for this bot's app id and not expired; the tenant allow-list reads the
// tenant from that token, and an activity id is accepted once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/channels/types/webhook_task.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kTeamsTokenUrl =
    "https://login.microsoftonline.com/botframework.com/oauth2/v2.0/token";
inline constexpr std::string_view kTeamsTokenScope = "https://api.botframework.com/.default";
inline constexpr std::string_view kTeamsServiceUrl = "https://smba.trafficmanager.net/teams/";
inline constexpr std::string_view kTeamsOpenIdUrl =
    "https://login.botframework.com/v1/.well-known/openidconfiguration";
inline constexpr std::string_view kTeamsTokenIssuer = "https://api.botframework.com";

struct TeamsSettings {
  std::string token_url = std::string(kTeamsTokenUrl);
  std::string token_scope = std::string(kTeamsTokenScope);
  std::string service_url = std::string(kTeamsServiceUrl);
  // Where the keys that sign inbound activities are published (an OpenID configuration or a
  // JWK set).
  std::string openid_url = std::string(kTeamsOpenIdUrl);
  std::string token_issuer = std::string(kTeamsTokenIssuer);
  std::string listen_host = std::string(kWebhookLoopback);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// An activity as a message, given the tenant its verified token names; nothing for activities
// of no interest, the bot's own, and tenants outside a non-empty allow-list.
std::optional<ChannelMessage> read_teams_activity(const nlohmann::json& activity,
                                                  std::string_view app_id,
                                                  const std::vector<std::string>& allowed_tenants,
                                                  std::string_view token_tenant);

class TeamsAdapter final : public ChannelAdapter {
 public:
  TeamsAdapter(std::string app_id, extensions::SecretText app_password, std::uint16_t webhook_port,
               std::vector<std::string> allowed_tenants, TeamsSettings settings = {});
  ~TeamsAdapter() override;

  std::string name() const override { return "teams"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::Teams); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& user) override;
  AdapterResult stop() override;

  ChannelResult<std::string> get_token();
  // The text as message activities of at most 4096 bytes; a refused piece is only logged.
  AdapterResult send_text(std::string_view service_url, const std::string& conversation,
                          std::string_view text);
  std::uint16_t bound_port() const { return tasks_.bound_port(); }

 private:
  struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };

  std::string app_id_;
  extensions::SecretText app_password_;
  std::uint16_t webhook_port_;
  std::vector<std::string> allowed_tenants_;
  TeamsSettings settings_;
  mutable std::shared_mutex token_mutex_;
  std::optional<CachedToken> token_cache_;
  WebhookTasks tasks_;
};

}  // namespace velmiros::channels
