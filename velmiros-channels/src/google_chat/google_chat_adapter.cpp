// The Google Chat adapter: its start and stop, the reading of one event, the JWT-bearer token
// and the Chat API posts.
#include "velmiros/channels/google_chat/google_chat_adapter.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "google_chat/google_chat_listener.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/jwt.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::google_chat");
  return log;
}

constexpr std::size_t kPieceBytes = 4096;
constexpr std::int64_t kAssertionLifetimeSeconds = 3600;
constexpr auto kRefreshMargin = std::chrono::seconds(300);
constexpr std::uint64_t kDefaultLifetimeSeconds = 3600;
constexpr std::uint64_t kLongestLifetimeSeconds = 86400;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The address of a space's messages: each segment of the resource name percent-encoded, and
// none that could climb out of the API's path.
ChannelResult<std::string> messages_url(std::string base, std::string_view space) {
  if (space.empty())
    return std::unexpected(ChannelError::invalid_input("Google Chat: empty space name"));
  if (!base.empty() && base.back() != '/') base += '/';
  std::string path;
  for (std::size_t start = 0; start <= space.size();) {
    auto end = space.find('/', start);
    std::string_view segment =
        space.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(
          ChannelError::invalid_input("Google Chat: invalid space name: " + std::string(space)));
    }
    if (!path.empty()) path += '/';
    path += encode_path_segment(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base + path + "/messages";
}

}  // namespace

std::optional<ChannelMessage> read_google_chat_event(const json& event,
                                                     const std::vector<std::string>& space_ids) {
  if (json_text(json_member(event, "type")) != "MESSAGE") return std::nullopt;
  const json* message = json_member(event, "message");
  auto text = json_text(json_member(message, "text"));
  if (!text || text->empty()) return std::nullopt;
  const json* space = json_member(event, "space");
  const std::string space_name = json_text(json_member(space, "name")).value_or("");
  if (!space_ids.empty() && std::ranges::find(space_ids, space_name) == space_ids.end()) {
    return std::nullopt;
  }
  const json* sender = json_member(message, "sender");
  ChannelMessage out;
  out.channel = ChannelType::custom_named("google_chat");
  out.platform_message_id = json_text(json_member(message, "name")).value_or("");
  out.sender.platform_id = space_name;
  out.sender.display_name = json_text(json_member(sender, "displayName")).value_or("unknown");
  if (text->starts_with('/')) {
    out.content.value = parse_slash_command(*text);
  } else {
    out.content = ChannelContent::text(std::move(*text));
  }
  out.timestamp = std::chrono::system_clock::now();
  out.is_group = json_text(json_member(space, "type")).value_or("ROOM") != "DM";
  out.thread_id = json_text(json_member(json_member(message, "thread"), "name"));
  out.metadata.emplace("sender_id", json_text(json_member(sender, "name")).value_or("unknown"));
  // Chat marks a mention of the bot as a user-mention annotation of a bot user.
  if (const json* annotations = json_member(message, "annotations");
      annotations && annotations->is_array()) {
    for (const auto& annotation : *annotations) {
      const json* user = json_member(json_member(annotation, "userMention"), "user");
      if (json_text(json_member(annotation, "type")) == "USER_MENTION" &&
          json_text(json_member(user, "type")) == "BOT") {
        out.metadata.emplace(kMetaWasMentioned, true);
        break;
      }
    }
  }
  return out;
}

std::expected<std::string, ChannelError> build_jwt_assertion(std::string_view client_email,
                                                             std::string_view token_uri,
                                                             std::string_view private_key_pem) {
  const std::int64_t now = base::now_unix_seconds();
  const json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  const json claims = {
      {"iss", client_email}, {"sub", client_email}, {"scope", kGoogleChatScopes},
      {"aud", token_uri},    {"iat", now},          {"exp", now + kAssertionLifetimeSeconds}};
  const std::string input = base64url_encode(dump(header)) + "." + base64url_encode(dump(claims));
  auto signature = sign_rs256(private_key_pem, input);
  if (!signature) return std::unexpected(signature.error());
  return input + "." + base64url_encode(*signature);
}

GoogleChatAdapter::GoogleChatAdapter(extensions::SecretText service_account_json,
                                     std::vector<std::string> space_ids, std::uint16_t webhook_port,
                                     GoogleChatSettings settings)
    : service_account_json_(std::move(service_account_json)),
      space_ids_(std::move(space_ids)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {}

GoogleChatAdapter::~GoogleChatAdapter() {
  std::unique_lock lock(token_mutex_);
  if (token_cache_) extensions::wipe_text(token_cache_->token);
}

ChannelResult<SharedMessageStream> GoogleChatAdapter::start() {
  try {
    // Only its form is checked here; its members are read at the first send.
    json key = base::parse_json_or_throw(service_account_json_.view());
    key = nullptr;
  } catch (const json::exception& error) {
    return std::unexpected(
        ChannelError::config("Invalid service account key: " + std::string(error.what())));
  }
  // Every event carries Chat's token for the bot's project; without the project it could not
  // be checked.
  if (settings_.audience.empty()) {
    return std::unexpected(
        ChannelError::config("Google Chat audience missing: events cannot be verified"));
  }
  logger().info("Google Chat adapter starting webhook listener on port " +
                std::to_string(webhook_port_));
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  auto route = std::make_shared<GoogleChatRoute>(
      space_ids_, settings_.keys_url, settings_.token_issuer, settings_.audience, stream);
  tasks_.spawn([this, route, host = settings_.listen_host](std::stop_token stop) {
    route->stop = stop;
    run_google_chat_listener(host, webhook_port_, route, stop, tasks_.port_slot());
  });
  return stream;
}

AdapterResult GoogleChatAdapter::stop() {
  tasks_.stop();
  return {};
}

ChannelResult<std::string> GoogleChatAdapter::get_access_token() {
  {
    std::shared_lock lock(token_mutex_);
    if (token_cache_ &&
        std::chrono::steady_clock::now() + kRefreshMargin < token_cache_->expires_at) {
      return token_cache_->token;
    }
  }
  json key;
  try {
    key = base::parse_json_or_throw(service_account_json_.view());
  } catch (const json::exception& error) {
    return std::unexpected(
        ChannelError::config("Invalid service account JSON: " + std::string(error.what())));
  }
  auto email = json_text(json_member(key, "client_email"));
  if (!email)
    return std::unexpected(ChannelError::config("service account JSON missing 'client_email'"));
  auto private_key = json_text(json_member(key, "private_key"));
  if (!private_key)
    return std::unexpected(ChannelError::config("service account JSON missing 'private_key'"));
  const std::string token_uri =
      json_text(json_member(key, "token_uri")).value_or(settings_.token_endpoint);
  auto assertion = build_jwt_assertion(*email, token_uri, *private_key);
  extensions::wipe_text(*private_key);
  if (!assertion) return std::unexpected(assertion.error());
  base::HttpRequest request;
  request.method = "POST";
  request.url = token_uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body =
      "grant_type=" + encode_path_segment("urn:ietf:params:oauth:grant-type:jwt-bearer") +
      "&assertion=" + encode_path_segment(*assertion);
  request.timeout = settings_.request_timeout;
  auto answer = base::http_request(std::move(request));
  if (!answer)
    return std::unexpected(ChannelError::peer("Token request failed: " + answer.error().message));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ChannelError::peer(
        "Google token endpoint error " + status_with_reason(answer->status) + ": " + answer->body));
  }
  json body = base::parse_json_or_discarded(answer->body);
  if (body.is_discarded()) {
    return std::unexpected(ChannelError::malformed("Failed to parse token response: not JSON"));
  }
  auto token = json_text(json_member(body, "access_token"));
  if (!token)
    return std::unexpected(ChannelError::malformed("Token response missing 'access_token'"));
  const std::uint64_t lifetime =
      std::min(json_unsigned(json_member(body, "expires_in")).value_or(kDefaultLifetimeSeconds),
               kLongestLifetimeSeconds);
  {
    std::unique_lock lock(token_mutex_);
    if (token_cache_) extensions::wipe_text(token_cache_->token);
    token_cache_ =
        CachedToken{*token, std::chrono::steady_clock::now() +
                                std::chrono::seconds(static_cast<std::int64_t>(lifetime))};
  }
  logger().info("Google Chat: refreshed OAuth2 access token (expires in " +
                std::to_string(lifetime) + "s)");
  return *token;
}

AdapterResult GoogleChatAdapter::api_send_message(const std::string& space, std::string_view text) {
  auto token = get_access_token();
  if (!token) return std::unexpected(token.error());
  auto url = messages_url(settings_.api_base, space);
  if (!url) return std::unexpected(url.error());
  AdapterResult result;
  for (std::string_view piece : split_message(text, kPieceBytes)) {
    auto answer = http_json("POST", *url, dump(json{{"text", std::string(piece)}}),
                            settings_.request_timeout, {{"Authorization", "Bearer " + *token}});
    if (!answer) {
      result = std::unexpected(http_channel_error(answer.error(), *token));
      break;
    }
    if (answer->status < 200 || answer->status > 299) {
      result = std::unexpected(ChannelError::peer("Google Chat API error " +
                                                  status_with_reason(answer->status) + ": " +
                                                  mask_secret(answer->body, *token)));
      break;
    }
  }
  extensions::wipe_text(*token);
  return result;
}

AdapterResult GoogleChatAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* text = std::get_if<ChannelContent::Text>(&content.value)) {
    return api_send_message(user.platform_id, text->text);
  }
  return api_send_message(user.platform_id, "(Unsupported content type)");
}

}  // namespace velmiros::channels
