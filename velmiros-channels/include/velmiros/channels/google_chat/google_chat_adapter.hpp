// The Google Chat adapter: a bot with a service-account key. Events arrive on the adapter's
// webhook port (any method and path, one request per connection, answered with an empty 200);
// replies go to the Chat API with an access token of the JWT-bearer grant, signed RS256 with
// the key and cached until five minutes before it expires. An event counts only with the bearer
// token Chat signs for the bot's project (RS256 under Chat's published keys, for the configured
// audience, not expired), and a message is taken once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_error.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/channels/types/webhook_task.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kGoogleChatPublicApi = "https://chat.googleapis.com/v1/";
inline constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleChatScopes =
    "https://www.googleapis.com/auth/chat.bot https://www.googleapis.com/auth/chat.messages";
inline constexpr std::string_view kGoogleChatKeys =
    "https://www.googleapis.com/service_accounts/v1/jwk/chat@system.gserviceaccount.com";
inline constexpr std::string_view kGoogleChatIssuer = "chat@system.gserviceaccount.com";

struct GoogleChatSettings {
  std::string api_base = std::string(kGoogleChatPublicApi);
  // The token endpoint when the key names none.
  std::string token_endpoint = std::string(kGoogleTokenEndpoint);
  std::string keys_url = std::string(kGoogleChatKeys);
  std::string token_issuer = std::string(kGoogleChatIssuer);
  // The `aud` of Chat's tokens for this bot: the project number.
  std::string audience;
  std::string listen_host = std::string(kWebhookLoopback);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// The body length a trimmed header line of the listener gives: "Content-Length:" or
// "content-length:" (those two spellings only) followed by an unsigned decimal, one leading "+"
// allowed; nothing for any other line or a value that is not such a number.
std::optional<std::uint64_t> google_chat_content_length(std::string_view trimmed_line);

// An event as a message; nothing for other events, empty texts and spaces outside a non-empty
// allow-list.
std::optional<ChannelMessage> read_google_chat_event(const nlohmann::json& event,
                                                     const std::vector<std::string>& space_ids);

// The signed assertion of the JWT-bearer grant.
std::expected<std::string, ChannelError> build_jwt_assertion(std::string_view client_email,
                                                             std::string_view token_uri,
                                                             std::string_view private_key_pem);

class GoogleChatAdapter final : public ChannelAdapter {
 public:
  GoogleChatAdapter(extensions::SecretText service_account_json, std::vector<std::string> space_ids,
                    std::uint16_t webhook_port, GoogleChatSettings settings = {});
  ~GoogleChatAdapter() override;

  std::string name() const override { return "google_chat"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("google_chat"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

  ChannelResult<std::string> get_access_token();
  // The text into a space as posts of at most 4096 bytes.
  AdapterResult api_send_message(const std::string& space, std::string_view text);
  std::uint16_t bound_port() const { return tasks_.bound_port(); }

 private:
  struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };

  extensions::SecretText service_account_json_;
  std::vector<std::string> space_ids_;
  std::uint16_t webhook_port_;
  GoogleChatSettings settings_;
  mutable std::shared_mutex token_mutex_;
  std::optional<CachedToken> token_cache_;
  WebhookTasks tasks_;
};

}  // namespace velmiros::channels
