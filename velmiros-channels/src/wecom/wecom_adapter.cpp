// The WeCom adapter's access token, start and sending.
#include "velmiros/channels/wecom/wecom_adapter.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "wecom_callback.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

// Links the bot to WeCom: messages arrive through a callback server on its own thread, and replies
// go out through the platform's HTTP API. start() checks the callback keys, obtains an access
// token and only then launches the server with a stream for incoming messages. send() asks
// get_access_token() for a token before each chunk, which is normally answered from a cache
// guarded by a mutex. Both kinds of API call pass through json_reply and error_code, so transport
// failures, unreadable bodies and platform error codes all become channel errors.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::wecom");
  return log;
}

constexpr std::size_t kChunkBytes = 2048;
constexpr std::chrono::seconds kRefreshMargin{300};
constexpr std::int64_t kDefaultLifetime = 7200;

// A reply judged by its body alone: the platform answers errors with a JSON `errcode`.
ChannelResult<json> json_reply(const std::expected<base::HttpResponse, base::HttpError>& response,
                               std::initializer_list<std::string_view> secrets) {
  // Masks each secret both as it is and in its percent-encoded form. The secrets travel in the
  // request address, where "a/b" appears as "a%2Fb", so an error text quoting the address would
  // slip past a search for the plain value alone.
  auto masked = [&](std::string text) {
    for (auto secret : secrets) {
      text = mask_secret(mask_secret(text, secret), encode_path_segment(secret));
    }
    return text;
  };
  if (!response) return std::unexpected(ChannelError::connect(masked(response.error().message)));
  try {
    return base::parse_json_or_throw(response->body);
  } catch (const json::exception& error) {
    return std::unexpected(ChannelError::peer(masked(error.what())));
  }
}

// The `errcode` of a reply when it is a non-zero integer.
std::optional<std::int64_t> error_code(const json& reply) {
  const json* code = json_member(reply, "errcode");
  if (!code || !code->is_number_integer()) return std::nullopt;
  if (code->is_number_unsigned() && code->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  const auto value = code->get<std::int64_t>();
  return value == 0 ? std::nullopt : std::optional(value);
}

}  // namespace

WeComAdapter::WeComAdapter(std::string corp_id, std::string agent_id, extensions::SecretText secret,
                           std::uint16_t webhook_port,
                           std::optional<extensions::SecretText> encoding_aes_key,
                           std::optional<extensions::SecretText> token, WeComSettings settings)
    : corp_id_(std::move(corp_id)),
      agent_id_(std::move(agent_id)),
      secret_(std::move(secret)),
      webhook_port_(webhook_port),
      callback_(std::make_shared<WeComCallbackState>()),
      settings_(std::move(settings)) {
  // The shared state is filled here, before start() can launch a thread that reads it. The window
  // comes from settings_, because the parameter has already been moved from.
  callback_->token = std::move(token);
  callback_->encoding_aes_key = std::move(encoding_aes_key);
  callback_->replay_window = settings_.replay_window;
}

WeComAdapter::~WeComAdapter() {
  // The callback server is given this source's token, not its jthread's own, so without the
  // request the joins below would wait on a server that was never told to end.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

std::uint16_t WeComAdapter::bound_port() const {
  return callback_->bound_port.load();
}

// Holds the lock through the request as well, so callers that arrive during a refresh wait and
// then share its result instead of each fetching a token.
ChannelResult<std::string> WeComAdapter::get_access_token() {
  std::lock_guard lock(token_mutex_);
  // Read before the request, so the time the request takes shortens the cached lifetime rather
  // than stretching it. The steady clock keeps changes to the system time from affecting expiry.
  const auto now = std::chrono::steady_clock::now();
  // A token is replaced 300 s before it runs out, so that it does not expire on the way: one valid
  // for 7200 s is reused for the first 6900 s.
  if (token_cache_ && now + kRefreshMargin < token_cache_->second) return token_cache_->first;
  const std::string url = settings_.api_base +
                          "/cgi-bin/gettoken?corpid=" + encode_path_segment(corp_id_) +
                          "&corpsecret=" + encode_path_segment(secret_.view());
  auto reply =
      json_reply(http_json("GET", url, "", settings_.request_timeout, {}, shutdown_.get_token()),
                 {secret_.view()});
  if (!reply) return std::unexpected(reply.error());
  if (auto code = error_code(*reply)) {
    return std::unexpected(
        ChannelError::peer("WeCom API error: " + std::to_string(*code) + " - " +
                           json_text(json_member(*reply, "errmsg")).value_or("")));
  }
  auto token = json_text(json_member(*reply, "access_token"));
  if (!token) return std::unexpected(ChannelError::malformed("Missing access_token in response"));
  std::int64_t lifetime = kDefaultLifetime;
  if (const json* expires = json_member(*reply, "expires_in");
      expires && expires->is_number_integer() &&
      !(expires->is_number_unsigned() && expires->get<std::uint64_t>() > INT64_MAX)) {
    lifetime = expires->get<std::int64_t>();
  }
  // A lifetime beyond any clock's range is held at a day: the token is then refreshed daily.
  const std::int64_t held = std::clamp<std::int64_t>(lifetime, -86400, 86400);
  token_cache_.emplace(*token, now + std::chrono::seconds(held));
  logger().info("WeCom access token refreshed, expires in " + std::to_string(lifetime) + "s");
  return *token;
}

ChannelResult<SharedMessageStream> WeComAdapter::start() {
  // The platform signs and encrypts every callback: without both keys none could be read.
  if (!callback_->token || !callback_->encoding_aes_key ||
      callback_->encoding_aes_key->view().empty()) {
    return std::unexpected(
        ChannelError::config("WeCom: the callback token and encoding_aes_key are required"));
  }
  // Fetched up front so that wrong credentials fail start() itself, before a thread exists. The
  // token stays cached for the first reply.
  auto token = get_access_token();
  if (!token) return std::unexpected(token.error());
  logger().info("WeCom adapter initialized");
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  // The thread shares ownership of the callback state and the stream, and gets its listen settings
  // by value. start() returns without waiting for the server to come up.
  tasks_.emplace_back(
      [state = callback_, stream,
       listen = WeComListen{settings_.listen_host, webhook_port_, settings_.max_body_bytes},
       stop = shutdown_.get_token()](std::stop_token) {
        run_wecom_callback_server(state, stream, listen, stop);
      });
  return stream;
}

// Only raises the stop signal, which also reaches a token request in progress; the threads are
// joined in the destructor.
AdapterResult WeComAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

// Commands and other content without text are logged and dropped, yet reported as success, so a
// caller cannot tell from the result that nothing was sent.
AdapterResult WeComAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (std::holds_alternative<ChannelContent::Command>(content.value)) {
    logger().warn("WeCom: commands not supported");
    return {};
  }
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  if (!text) {
    logger().warn("WeCom: unsupported content type");
    return {};
  }
  for (std::string_view chunk : split_message(text->text, kChunkBytes)) {
    // Asked for per chunk, so a long reply that crosses the refresh point goes on with the new
    // token.
    auto token = get_access_token();
    if (!token) return std::unexpected(token.error());
    json body = {{"touser", user.platform_id},
                 {"msgtype", "text"},
                 {"agentid", agent_id_},
                 {"text", {{"content", std::string(chunk)}}}};
    // The address carries the access token, so that is masked in errors along with the secret.
    // Invalid UTF-8 in a chunk is replaced instead of making the dump throw.
    auto reply = json_reply(http_json("POST",
                                      settings_.api_base + "/cgi-bin/message/send?access_token=" +
                                          encode_path_segment(*token),
                                      body.dump(-1, ' ', false, json::error_handler_t::replace),
                                      settings_.request_timeout),
                            {*token, secret_.view()});
    if (!reply) return std::unexpected(reply.error());
    // The platform can refuse a message in an otherwise readable reply, so the code is checked
    // after the transport. The first refusal ends the reply, and chunks already accepted stay
    // sent.
    if (auto code = error_code(*reply)) {
      return std::unexpected(
          ChannelError::peer("WeCom send error: " + std::to_string(*code) + " - " +
                             json_text(json_member(*reply, "errmsg")).value_or("")));
    }
  }
  return {};
}

}  // namespace velmiros::channels
