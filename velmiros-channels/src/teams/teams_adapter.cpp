// The Teams adapter: the client-credentials token, the activity route and the connector posts.
#include "velmiros/channels/teams/teams_adapter.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/jwt.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

// Built on the first call and kept for the program's life. C++ makes that first construction of a
// function-local static thread-safe, so webhook and sending threads may both call this.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::teams");
  return log;
}

// The limit is passed to split_message for each outgoing text, so a long reply becomes several
// posts to the same conversation.
constexpr std::size_t kPieceBytes = 4096;
// This is 1,048,576 bytes, handed to the webhook as its largest accepted request body.
constexpr std::size_t kMaxActivityBytes = 1024 * 1024;
// A token stops being reused this long before it expires, so one taken from the cache still has
// time to serve a whole send. A lifetime of 3600 s gives 3300 s of reuse.
constexpr std::int64_t kRefreshMarginSeconds = 300;
// Used when the token answer has no readable expires_in.
constexpr std::int64_t kDefaultLifetimeSeconds = 3600;
// Beyond this a lifetime is taken as this (a day): no token lives that long.
constexpr std::int64_t kLongestLifetimeSeconds = 86400;

// The token request joins its fields with '&' and '=', so values go in through the encoder used
// for path segments rather than raw.
std::string form_value(std::string_view text) {
  return encode_path_segment(text);
}

// Trailing slashes are dropped first so that a base with or without one gives the same address,
// with no "//v3" in it. The conversation id is encoded because it has to stay a single path
// segment.
std::string activities_url(std::string_view service_url, const std::string& conversation) {
  std::string base(service_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v3/conversations/" + encode_path_segment(conversation) + "/activities";
}

// What the webhook handler needs from one request to the next: the key verifier and the replay
// guard must outlive a single call, so start() makes one route and shares it with the handler. It
// copies the adapter's settings and does not point back at the adapter.
struct ActivityRoute {
  ActivityRoute(std::string app, std::vector<std::string> tenants, std::string openid_url,
                std::string issuer, SharedMessageStream messages)
      : app_id(std::move(app)),
        allowed_tenants(std::move(tenants)),
        keys(std::move(openid_url)),
        token_issuer(std::move(issuer)),
        stream(std::move(messages)) {}
  std::string app_id;
  std::vector<std::string> allowed_tenants;
  JwksVerifier keys;
  std::string token_issuer;
  // The window is five minutes.
  ReplayGuard replays{std::chrono::seconds(300)};
  SharedMessageStream stream;
  // Filled in when the webhook task begins, before it serves requests. handle_activity passes it
  // to the stream so that a send waiting for room can be given up on shutdown.
  std::stop_token stop;
};

// The checks run from sender to content: bearer token, claims, service address, then the activity
// itself. Failed identity checks answer 401. An activity that is merely not wanted answers 200,
// which tells the connector it was received and leaves nothing to retry.
InboundResponse handle_activity(ActivityRoute& route, const InboundRequest& request) {
  const std::string authorization = request.header("Authorization").value_or("");
  if (!authorization.starts_with("Bearer ")) {
    logger().warn("Teams: activity refused: no bearer token");
    return plain_answer(401, "Unauthorized");
  }
  JwtClaimRules rules;
  // The token must come from the configured issuer and be meant for this app. A valid token issued
  // for another bot has a different audience and is refused.
  rules.issuers = {route.token_issuer};
  rules.audience = route.app_id;
  // The prefix "Bearer " is seven characters long, so the token starts at index 7. The view points
  // into the local authorization string, which lives until the function returns.
  auto claims = route.keys.verify(std::string_view(authorization).substr(7), rules);
  if (!claims) {
    logger().warn("Teams: activity refused: " + claims.error().text());
    return plain_answer(401, "Unauthorized");
  }
  auto body = json_request_body(request);
  if (!body) return body.error();
  // A token is issued for one service: an activity claiming another is not the connector's.
  if (auto service = json_text(json_member(*claims, "serviceurl"))) {
    // The claim is spelled "serviceurl" and the body field "serviceUrl". A body without the field
    // compares as an empty string, so it fails against a token that names a service. A token
    // without the claim skips this comparison.
    if (json_text(json_member(*body, "serviceUrl")).value_or("") != *service) {
      logger().warn("Teams: activity refused: service URL differs from the token's");
      return plain_answer(401, "Unauthorized");
    }
  }
  const std::string tenant = json_text(json_member(*claims, "tid")).value_or("");
  auto message = read_teams_activity(*body, route.app_id, route.allowed_tenants, tenant);
  if (!message) return plain_answer(200, "");
  // Asked only after the activity has been read as a wanted message, so ignored activities are not
  // entered in the guard.
  if (!route.replays.first_sight(message->platform_message_id)) {
    logger().warn("Teams: repeated activity dropped");
    return plain_answer(200, "");
  }
  // Fails only when the stream is gone or the adapter stops: the message is no longer wanted.
  (void)route.stream->send(std::move(*message), base::kWaitForever, route.stop);
  return plain_answer(200, "");
}

}  // namespace

// Turns an activity into a channel message, or gives none when it is to be ignored: another type,
// no sender, a tenant off the list, or no text. It does no network work and trusts the caller to
// have checked the token first; token_tenant is that token's tenant, or empty.
std::optional<ChannelMessage> read_teams_activity(const json& activity, std::string_view app_id,
                                                  const std::vector<std::string>& allowed_tenants,
                                                  std::string_view token_tenant) {
  if (json_text(json_member(activity, "type")) != "message") return std::nullopt;
  const json* from = json_member(activity, "from");
  if (!from) return std::nullopt;
  if (json_text(json_member(from, "id")).value_or("") == app_id) return std::nullopt;
  // An empty list admits every tenant. With a list, an activity that names no tenant is looked up
  // as an empty string and so is normally turned away.
  if (!allowed_tenants.empty()) {
    // The Bot Framework's tokens carry no tenant; where a token names one, it wins over what
    // the activity says.
    const std::string tenant =
        !token_tenant.empty()
            ? std::string(token_tenant)
            : json_text(
                  json_member(json_member(json_member(activity, "channelData"), "tenant"), "id"))
                  .value_or("");
    if (std::ranges::find(allowed_tenants, tenant) == allowed_tenants.end()) return std::nullopt;
  }
  auto text = json_text(json_member(activity, "text"));
  if (!text || text->empty()) return std::nullopt;
  const json* conversation = json_member(activity, "conversation");
  ChannelMessage out;
  out.channel = ChannelType::of(ChannelType::Kind::Teams);
  out.platform_message_id = json_text(json_member(activity, "id")).value_or("");
  // The sender's id is the conversation's, not the person's: send() and send_typing() put
  // platform_id into the conversation address, so a reply lands where the message came from.
  out.sender.platform_id = json_text(json_member(conversation, "id")).value_or("");
  out.sender.display_name = json_text(json_member(from, "name")).value_or("Unknown");
  if (text->starts_with('/')) {
    out.content.value = parse_slash_command(*text);
  } else {
    // The text is moved out here, so nothing below may read it again.
    out.content = ChannelContent::text(std::move(*text));
  }
  // This is the time of receipt; the activity's own time is not read.
  out.timestamp = std::chrono::system_clock::now();
  out.is_group = json_is_true(json_member(conversation, "isGroup"));
  if (auto service = json_text(json_member(activity, "serviceUrl")); service && !service->empty()) {
    out.metadata.emplace("serviceUrl", *service);
  }
  // A mention entity names the bot by its channel id, which ends with the app id.
  if (const json* entities = json_member(activity, "entities"); entities && entities->is_array()) {
    for (const auto& entity : *entities) {
      auto mentioned = json_text(json_member(json_member(entity, "mentioned"), "id"));
      // Every string ends with the empty string, so without the app_id check an adapter with no
      // app id would count any mention as its own.
      if (json_text(json_member(entity, "type")) == "mention" && mentioned && !app_id.empty() &&
          mentioned->ends_with(app_id)) {
        out.metadata.emplace(kMetaWasMentioned, true);
        // One mention is enough, and the flag is stored once.
        break;
      }
    }
  }
  return out;
}

TeamsAdapter::TeamsAdapter(std::string app_id, extensions::SecretText app_password,
                           std::uint16_t webhook_port, std::vector<std::string> allowed_tenants,
                           TeamsSettings settings)
    : app_id_(std::move(app_id)),
      app_password_(std::move(app_password)),
      webhook_port_(webhook_port),
      allowed_tenants_(std::move(allowed_tenants)),
      settings_(std::move(settings)) {}

TeamsAdapter::~TeamsAdapter() {
  // The cached token is wiped under the same lock get_token() writes it with.
  std::unique_lock lock(token_mutex_);
  if (token_cache_) extensions::wipe_text(token_cache_->token);
}

// Returns a copy of the cached token while it is fresh, else asks for a new one and caches it. The
// caller owns the copy and wipes it after use, as start(), send_text() and send_typing() do.
ChannelResult<std::string> TeamsAdapter::get_token() {
  {
    // A shared lock lets several senders read the cache at once. It is released before the
    // request, so a slow token answer does not block others; two callers may then both fetch, and
    // the later one replaces the entry.
    std::shared_lock lock(token_mutex_);
    if (token_cache_ && std::chrono::steady_clock::now() < token_cache_->expires_at) {
      return token_cache_->token;
    }
  }
  base::HttpRequest request;
  request.method = "POST";
  request.url = settings_.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=client_credentials&client_id=" + form_value(app_id_) +
                 "&client_secret=" + form_value(app_password_.view()) +
                 "&scope=" + form_value(settings_.token_scope);
  request.timeout = settings_.request_timeout;
  auto answer = base::http_request(std::move(request));
  // The password is handed over so that it can be masked in the error text; the request body
  // contained it.
  if (!answer) return std::unexpected(http_channel_error(answer.error(), app_password_.view()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ChannelError::peer("Teams OAuth2 token error " +
                                              status_with_reason(answer->status) + ": " +
                                              mask_secret(answer->body, app_password_.view())));
  }
  json body = base::parse_json_or_discarded(answer->body);
  if (body.is_discarded())
    return std::unexpected(ChannelError::malformed("Teams: token answer is not JSON"));
  auto token = json_text(json_member(body, "access_token"));
  if (!token)
    return std::unexpected(ChannelError::malformed("Missing access_token in OAuth2 response"));
  // The cap is applied while the number is still unsigned, so a huge expires_in cannot turn
  // negative in the cast. For example 1,000,000,000 becomes 86,400.
  auto lifetime = static_cast<std::int64_t>(
      std::min<std::uint64_t>(json_unsigned(json_member(body, "expires_in"))
                                  .value_or(static_cast<std::uint64_t>(kDefaultLifetimeSeconds)),
                              kLongestLifetimeSeconds));
  // A lifetime of 200 s would give -100 and is raised to 0: the token serves this call and the
  // next call fetches another.
  const auto usable =
      std::chrono::seconds(std::max<std::int64_t>(0, lifetime - kRefreshMarginSeconds));
  std::unique_lock lock(token_mutex_);
  if (token_cache_) extensions::wipe_text(token_cache_->token);
  // The steady clock keeps the expiry right when the system time is changed.
  token_cache_ = CachedToken{*token, std::chrono::steady_clock::now() + usable};
  return *token;
}

ChannelResult<SharedMessageStream> TeamsAdapter::start() {
  // Fetching a token first makes wrong credentials fail the start, before a port is opened. The
  // local copy is wiped at once; the cached one stays for the first send.
  auto token = get_token();
  if (!token) return std::unexpected(token.error());
  extensions::wipe_text(*token);
  logger().info("Teams adapter authenticated (app_id: " + app_id_ + ")");
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  WebhookTaskSpec spec{"velmiros_channels::teams",
                       "Teams",
                       settings_.listen_host,
                       webhook_port_,
                       "/api/messages",
                       {"POST"},
                       {}};
  spec.limits.max_body_bytes = kMaxActivityBytes;
  auto route = std::make_shared<ActivityRoute>(app_id_, allowed_tenants_, settings_.openid_url,
                                               settings_.token_issuer, stream);
  // The task uses the adapter's tasks_ for the port slot, so the adapter must outlive it. Route
  // and stream are shared pointers and need no such care.
  tasks_.spawn([this, spec, route, stream](std::stop_token stop) {
    route->stop = stop;
    run_webhook_task(
        spec, [route](InboundRequest& request) { return handle_activity(*route, request); }, stream,
        stop, tasks_.port_slot());
  });
  return stream;
}

AdapterResult TeamsAdapter::stop() {
  tasks_.stop();
  return {};
}

// One token serves every piece of the text. After it is obtained, the loop is left with break and
// not return, so that the wipe at the end runs on each path.
AdapterResult TeamsAdapter::send_text(std::string_view service_url, const std::string& conversation,
                                      std::string_view text) {
  auto token = get_token();
  if (!token) return std::unexpected(token.error());
  const std::string url = activities_url(service_url, conversation);
  AdapterResult result;
  for (std::string_view piece : split_message(text, kPieceBytes)) {
    json body = {{"type", "message"}, {"text", std::string(piece)}};
    // The replace handler swaps bytes that are not valid UTF-8 for the replacement character; the
    // default handler would throw.
    auto answer = http_json("POST", url, body.dump(-1, ' ', false, json::error_handler_t::replace),
                            settings_.request_timeout, {{"Authorization", "Bearer " + *token}});
    if (!answer) {
      // When the connector cannot be reached the remaining pieces are not tried, and the caller
      // gets this error.
      result = std::unexpected(http_channel_error(answer.error(), *token));
      break;
    }
    if (answer->status < 200 || answer->status > 299) {
      logger().warn("Teams API error " + status_with_reason(answer->status) + ": " +
                    mask_secret(answer->body, *token));
    }
  }
  extensions::wipe_text(*token);
  return result;
}

AdapterResult TeamsAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* text = std::get_if<ChannelContent::Text>(&content.value)) {
    return send_text(settings_.service_url, user.platform_id, text->text);
  }
  // Other kinds of content are not sent, but the person still sees that something was meant for
  // them.
  return send_text(settings_.service_url, user.platform_id, "(Unsupported content type)");
}

AdapterResult TeamsAdapter::send_typing(const ChannelUser& user) {
  auto token = get_token();
  // A missing token is still reported, unlike a failed indicator.
  if (!token) return std::unexpected(token.error());
  // The indicator is a courtesy: whatever the connector answers, the reply goes on.
  (void)http_json("POST", activities_url(settings_.service_url, user.platform_id),
                  R"({"type":"typing"})", settings_.request_timeout,
                  {{"Authorization", "Bearer " + *token}});
  extensions::wipe_text(*token);
  return {};
}

}  // namespace velmiros::channels
