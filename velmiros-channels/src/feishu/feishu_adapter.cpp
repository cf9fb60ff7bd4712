// The Feishu adapter: construction, the tenant token, the start-up check and the sending.
#include "velmiros/channels/feishu/feishu_adapter.hpp"

#include <nlohmann/json.hpp>

#include "feishu_receive.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::feishu");
  return log;
}

constexpr std::size_t kPieceBytes = 4000;
// A cached token is given up this long before it expires, so a request does not start with one
// about to lapse.
constexpr std::uint64_t kRefreshMarginSeconds = 300;
// Used when the reply names no lifetime; the margin is not subtracted from it.
constexpr std::uint64_t kDefaultLifetimeSeconds = 6900;
// A lifetime beyond any clock's range is held at a day.
constexpr std::uint64_t kLongestLifetimeSeconds = 86400;
constexpr std::string_view kUnsupported = "(Unsupported content type)";

bool ok_status(long status) {
  return status >= 200 && status <= 299;
}

// Turns a parse exception into a peer error, so callers deal with one kind of failure.
ChannelResult<json> parse_reply(const std::string& body) {
  try {
    return base::parse_json_or_throw(body);
  } catch (const json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
}

// The API reports success in the body as well as in the HTTP status. A missing code, or one that
// is not an integer, counts as failure.
bool code_is_zero(const json& reply) {
  const json* code = json_member(reply, "code");
  return code && code->is_number_integer() && code->get<std::int64_t>() == 0;
}

std::string reply_message(const json& reply) {
  return json_text(json_member(reply, "msg")).value_or("unknown error");
}

}  // namespace

// The comparison ignores case, so "Intl" and "LARK" match; any other word, an empty one included,
// means not Lark.
bool is_lark_region(std::string_view region) {
  const std::string lower = text::unicode_lower(region);
  return lower == "international" || lower == "intl" || lower == "lark";
}

// With no address in the settings this constructor falls back to the Feishu one; only the callback
// constructor can choose Lark's.
FeishuAdapter::FeishuAdapter(std::string app_id, extensions::SecretText app_secret,
                             FeishuSettings settings)
    : app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      settings_(std::move(settings)),
      shared_(std::make_shared<Shared>()) {
  api_base_ = settings_.api_base.empty() ? std::string(kFeishuPublicApi) : settings_.api_base;
}

FeishuAdapter::FeishuAdapter(std::string app_id, extensions::SecretText app_secret,
                             FeishuCallbackConfig callback, FeishuSettings settings)
    : app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      use_websocket_(false),
      is_lark_(callback.is_lark),
      callback_(std::move(callback)),
      settings_(std::move(settings)),
      shared_(std::make_shared<Shared>()) {
  if (!callback_.webhook_path) callback_.webhook_path = "/feishu/webhook";
  // An address in the settings wins over the region; the region decides only when that is empty.
  api_base_ = !settings_.api_base.empty() ? settings_.api_base
              : is_lark_                  ? std::string(kLarkPublicApi)
                                          : std::string(kFeishuPublicApi);
}

// The stop request must come before the joins, or the loops would have no reason to end and join
// would wait for ever. The mutex is held while joining, so a task that called spawn at this point
// would deadlock.
FeishuAdapter::~FeishuAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

// The callback server stores the port from its own thread once it has bound. Until then this gives
// the initial value, so a read straight after start() may come too early.
std::uint16_t FeishuAdapter::bound_port() const {
  return shared_->bound_port.load();
}

// Serves the cached token while it is fresh, otherwise fetches one and stores it with its
// deadline. Both start() and every text send come through here, so an expired token is renewed
// without any timer.
ChannelResult<std::string> FeishuAdapter::get_tenant_token() {
  {
    std::lock_guard lock(token_mutex_);
    // The steady clock keeps the deadline right when the system time is changed.
    if (token_cache_ && std::chrono::steady_clock::now() < token_cache_->second) {
      return token_cache_->first;
    }
  }
  // No lock is held during the request: two callers may each fetch one, the later store wins.
  const std::string label = platform_label();
  json request = {{"app_id", app_id_}, {"app_secret", app_secret_.view()}};
  // The replace handler swaps invalid UTF-8 for a substitute character where the default dump
  // would throw. The stop token lets a shutdown break off the wait.
  auto response = http_json("POST", api_base_ + "/open-apis/auth/v3/tenant_access_token/internal",
                            request.dump(-1, ' ', false, json::error_handler_t::replace),
                            settings_.request_timeout, {}, shutdown_.get_token());
  if (!response) return std::unexpected(http_channel_error(response.error(), app_secret_.view()));
  if (!ok_status(response->status)) {
    // A server may echo the request in its error page, so the app secret is masked before the body
    // enters the error text.
    return std::unexpected(ChannelError::peer(label + " token request failed " +
                                              status_with_reason(response->status) + ": " +
                                              mask_secret(response->body, app_secret_.view())));
  }
  auto reply = parse_reply(response->body);
  if (!reply) return std::unexpected(reply.error());
  if (!code_is_zero(*reply)) {
    return std::unexpected(ChannelError::peer(label + " token error: " + reply_message(*reply)));
  }
  auto token = json_text(json_member(*reply, "tenant_access_token"));
  if (!token) return std::unexpected(ChannelError::malformed("Missing tenant_access_token"));
  std::uint64_t lifetime = kDefaultLifetimeSeconds;
  if (auto expire = json_unsigned(json_member(*reply, "expire"))) {
    // The comparison comes before the subtraction because an unsigned value would wrap. An expire
    // of 7200 gives 6900 seconds; 200 gives 0, so the token is returned once and the next call
    // fetches again.
    lifetime = *expire < kRefreshMarginSeconds ? 0 : *expire - kRefreshMarginSeconds;
  }
  // An expire of 100000 leaves 99700 after the margin and is cut to 86400, which also keeps the
  // cast and the deadline in range.
  lifetime = std::min(lifetime, kLongestLifetimeSeconds);
  std::lock_guard lock(token_mutex_);
  token_cache_.emplace(*token, std::chrono::steady_clock::now() +
                                   std::chrono::seconds(static_cast<std::int64_t>(lifetime)));
  return *token;
}

// Each task gets the token of shutdown_, not the one its thread supplies, so a single request in
// stop() or the destructor reaches them all.
void FeishuAdapter::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  tasks_.emplace_back(
      [task = std::move(task), stop = shutdown_.get_token()](std::stop_token) { task(stop); });
}

// Checks the configuration, then the credentials through the token and bot info requests, and only
// then starts a thread; a failure leaves nothing running. The callback port is bound later on that
// thread, so a bind failure shows as a closed stream and not as an error from here.
ChannelResult<SharedMessageStream> FeishuAdapter::start() {
  const std::string label = platform_label();
  // A callback is taken only with the verification token or under the encrypt key's signature;
  // with neither, any POST would pass as any sender.
  const auto set = [](const std::optional<extensions::SecretText>& value) {
    // A secret that is present but empty counts as not set.
    return value && !value->view().empty();
  };
  if (!use_websocket_ && !set(callback_.verification_token) && !set(callback_.encrypt_key)) {
    return std::unexpected(ChannelError::config(
        label +
        ": callback mode needs a verification_token or an encrypt_key: callbacks cannot "
        "be verified"));
  }
  auto token = get_tenant_token();
  if (!token) return std::unexpected(token.error());
  auto info = http_json("GET", api_base_ + "/open-apis/bot/v3/info", "", settings_.request_timeout,
                        {{"Authorization", "Bearer " + *token}}, shutdown_.get_token());
  // This request carried the tenant token, so that is the secret to mask now, not the app secret.
  if (!info) return std::unexpected(http_channel_error(info.error(), *token));
  if (!ok_status(info->status)) {
    return std::unexpected(ChannelError::peer(label + " authentication failed " +
                                              status_with_reason(info->status) + ": " +
                                              mask_secret(info->body, *token)));
  }
  auto reply = parse_reply(info->body);
  if (!reply) return std::unexpected(reply.error());
  if (!code_is_zero(*reply)) {
    return std::unexpected(ChannelError::peer(label + " bot info error: " + reply_message(*reply)));
  }
  // The name is only for the log; a reply without one still counts as authenticated.
  logger().info(label + " adapter authenticated as " +
                json_text(json_member(json_member(*reply, "bot"), "app_name")).value_or("Bot"));

  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  auto context = std::make_shared<FeishuReceiveContext>(FeishuReceiveContext{
      label, channel_name(), api_base_, app_id_, app_secret_, callback_, settings_, shared_});
  if (use_websocket_) {
    // The task holds the context and the stream through shared pointers, so both last as long as
    // it runs, even if the caller drops the returned stream.
    spawn([context, stream](std::stop_token stop) { run_feishu_ws_loop(*context, stream, stop); });
  } else {
    spawn([context, stream](std::stop_token stop) {
      run_feishu_callback_server(*context, stream, stop);
    });
  }
  return stream;
}

// Only signals and returns at once; the threads are joined in the destructor. A stop request
// cannot be withdrawn, so a later start() on this adapter would hand out tokens already stopped.
AdapterResult FeishuAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

// Fetches one token for the whole text and posts the pieces in order. A transport or HTTP failure
// ends the loop at once, and pieces already sent stay delivered.
AdapterResult FeishuAdapter::send_text_message(const std::string& receive_id,
                                               std::string_view receive_id_type,
                                               std::string_view text) {
  const std::string label = platform_label();
  auto token = get_tenant_token();
  if (!token) return std::unexpected(token.error());
  const std::string url = api_base_ + "/open-apis/im/v1/messages?receive_id_type=" +
                          encode_path_segment(receive_id_type);
  for (std::string_view piece : split_message(text, kPieceBytes)) {
    // The content field is JSON text inside a JSON string, so this object is dumped on its own
    // first and then escaped again as part of the body.
    const json content = {{"text", std::string(piece)}};
    const json body = {{"receive_id", receive_id},
                       {"msg_type", "text"},
                       {"content", content.dump(-1, ' ', false, json::error_handler_t::replace)}};
    // No stop token is passed here, unlike the token and bot info requests: stop() does not cut
    // off a post under way, and the time-out bounds it.
    auto response =
        http_json("POST", url, body.dump(-1, ' ', false, json::error_handler_t::replace),
                  settings_.request_timeout, {{"Authorization", "Bearer " + *token}});
    if (!response) return std::unexpected(http_channel_error(response.error(), *token));
    if (!ok_status(response->status)) {
      return std::unexpected(ChannelError::peer(label + " send message error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, *token)));
    }
    auto reply = parse_reply(response->body);
    if (!reply) return std::unexpected(reply.error());
    if (!code_is_zero(*reply)) {
      // A non-zero code in a successful HTTP reply is logged and the loop goes on, so the caller
      // gets an error only for transport, status or parse failures.
      logger().warn(label + " send message API error: " + reply_message(*reply));
    }
  }
  return {};
}

// Content other than text is replaced by the fixed notice, so the chat still gets a message. The
// view points into `content`, which lives until the call returns.
AdapterResult FeishuAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return send_text_message(user.platform_id, "chat_id",
                           text ? std::string_view(text->text) : kUnsupported);
}

}  // namespace velmiros::channels
