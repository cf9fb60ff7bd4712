// The DingTalk group-robot adapter's signed callback listener and its signed sending.
#include "velmiros/channels/dingtalk/dingtalk_adapter.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/inbound_http.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/replay_window.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::dingtalk");
  return log;
}

// The piece size send() passes to split_message. A longer reply leaves as several requests, each
// with its own timestamp and signature.
constexpr std::size_t kChunkBytes = 20000;
// One hour, used twice: as the largest clock difference handle_callback accepts and as the span of
// the replay window. Keep the two tied: a window shorter than the accepted difference could forget
// a pair whose timestamp still passes.
constexpr std::int64_t kMaxSkewMs = 3600000;
constexpr std::string_view kUnsupported = "(Unsupported content type)";

// A header counts only when it is made of tabs and visible ASCII characters.
std::optional<std::string> readable_header(const InboundRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // One byte outside the set discards the whole value, so callers handle it like an absent
    // header. DEL (0x7F) and the bytes of multi-byte UTF-8 characters fall outside it.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

InboundResponse empty_answer(int status) {
  return InboundResponse{status, "text/plain; charset=utf-8", {}};
}

// Parameters are cut off before the comparison: "application/json; charset=utf-8" is compared as
// "application/json" and passes, as does "application/vnd.api+json", while "text/json" does not.
// Without a ';' find() gives npos and substr keeps the whole value.
bool json_content_type(const InboundRequest& request) {
  auto type = request.header("Content-Type");
  if (!type) return false;
  std::string_view essence = *type;
  essence = essence.substr(0, essence.find(';'));
  essence = text::trim_white_space(essence);
  return essence == "application/json" ||
         (essence.starts_with("application/") && essence.ends_with("+json"));
}

}  // namespace

// What the listener task and the adapter both use. The task holds its own shared_ptr to it and
// copies of the settings it needs, so it does not reach through the adapter object.
struct DingTalkAdapter::Shared {
  extensions::SecretText secret;
  // What callbacks are checked with: the robot's own callback secret, else `secret`.
  extensions::SecretText callback_secret;
  // The pairs accepted, and while both secrets are one the pairs of the replies sent.
  ReplayWindow pairs{std::chrono::milliseconds(kMaxSkewMs)};
  // Stays 0 until the listener task has bound its socket. Atomic because that task writes it while
  // bound_port() may read it from another thread without a lock.
  std::atomic<std::uint16_t> bound_port{0};
  // An empty callback secret counts as none and falls back to a copy of `secret`. That copy needs
  // `secret` to be initialised first, so it must stay declared above `callback_secret`.
  Shared(extensions::SecretText s, std::optional<extensions::SecretText> callback)
      : secret(std::move(s)),
        callback_secret(callback && !callback->view().empty() ? std::move(*callback) : secret) {}
  // Compares the values, not whether a callback secret was configured: one set to the same text as
  // `secret` counts as shared too.
  bool secrets_shared() const { return callback_secret.view() == secret.view(); }
};

// The secret serves both as the HMAC key and as the second line of the signed text: for
// 1700000000000 that text is "1700000000000", a newline, then the secret. Callback checks and
// outgoing requests both use this. The result is plain Base64, so send() still has to encode it
// for the URL.
std::string compute_dingtalk_sign(std::string_view secret, std::int64_t timestamp_ms) {
  const std::string to_sign = std::to_string(timestamp_ms) + "\n" + std::string(secret);
  return base::base64_encode(hmac_sha256(secret, to_sign));
}

std::optional<ChannelMessage> parse_dingtalk_callback(const json& body) {
  if (json_text(json_member(body, "msgtype")) != "text") return std::nullopt;
  auto content = json_text(json_member(json_member(body, "text"), "content"));
  if (!content) return std::nullopt;
  // A view into `content`, which must therefore outlive it. Trimming comes before the slash test,
  // so "  /help " is still taken as a command.
  std::string_view trimmed = text::trim_white_space(*content);
  if (trimmed.empty()) return std::nullopt;
  ChannelMessage message;
  message.channel = ChannelType::custom_named("dingtalk");
  // The id is made from the local clock at parsing time, for example "dt-1700000000000"; nothing
  // in the callback decides it.
  message.platform_message_id = "dt-" + std::to_string(base::now_unix_millis());
  message.sender =
      ChannelUser{json_text(json_member(body, "senderId")).value_or("unknown"),
                  json_text(json_member(body, "senderNick")).value_or("Unknown"), std::nullopt};
  if (trimmed.starts_with('/')) {
    message.content.value = parse_slash_command(trimmed);
  } else {
    message.content = ChannelContent::text(std::string(trimmed));
  }
  message.timestamp = std::chrono::system_clock::now();
  // Only the text "2" marks a group. A missing conversation type compares unequal and leaves the
  // message a direct one.
  message.is_group = json_text(json_member(body, "conversationType")) == "2";
  message.metadata.emplace("conversation_id",
                           json_text(json_member(body, "conversationId")).value_or(""));
  // A group robot is sent only the messages that mention it.
  if (message.is_group) message.metadata.emplace(kMetaWasMentioned, true);
  return message;
}

// Two members draw on `settings`: shared_ takes the callback secret out of it and settings_ takes
// the rest. Members are initialised in the order the class declares them, so shared_ must stay
// ahead of settings_, and the callback secret is to be read from shared_ afterwards.
DingTalkAdapter::DingTalkAdapter(extensions::SecretText access_token, extensions::SecretText secret,
                                 std::uint16_t webhook_port, DingTalkSettings settings)
    : shared_(std::make_shared<Shared>(std::move(secret), std::move(settings.callback_secret))),
      access_token_(std::move(access_token)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {}

// The stop must be requested before joining: the listener serves on shutdown_'s token and ignores
// the one its jthread supplies, so a join without it could wait forever. Holding the mutex while
// joining cannot deadlock with the listener, which does not take it.
DingTalkAdapter::~DingTalkAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

std::uint16_t DingTalkAdapter::bound_port() const {
  return shared_->bound_port.load();
}

namespace {

InboundResponse handle_callback(InboundRequest& request, const std::string& secret,
                                ReplayWindow& accepted, MessageStream& stream,
                                std::stop_token stop) {
  if (request.path() != "/") return empty_answer(404);
  if (request.method != "POST") return empty_answer(405);
  if (!json_content_type(request)) return empty_answer(415);
  json body = base::parse_json_or_discarded(request.body);
  if (body.is_discarded()) return empty_answer(400);
  // Missing headers need no branch of their own: the defaults give timestamp 0 and an empty
  // signature, and a computed signature has 44 Base64 characters, so the comparison fails and the
  // answer is 403.
  const std::string stamp_text = readable_header(request, "timestamp").value_or("0");
  const std::string sign = readable_header(request, "sign").value_or("");
  const std::int64_t stamp = parse_i64(stamp_text).value_or(0);
  // Compared in constant time, so the duration does not tell how many leading characters matched.
  // This and the age check come before the pair is recorded; a request failing either takes no
  // room in the replay window.
  if (!constant_time_equal(compute_dingtalk_sign(secret, stamp), sign)) {
    logger().warn("DingTalk: invalid signature");
    return empty_answer(403);
  }
  const std::int64_t now = base::now_unix_millis();
  // Both are within the signed 64-bit range; their difference is taken without overflow.
  const std::uint64_t skew =
      now >= stamp ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(stamp)
                   : static_cast<std::uint64_t>(stamp) - static_cast<std::uint64_t>(now);
  // The difference counts in both directions and the limit itself passes: 3600000 ms ahead or
  // behind is accepted, 3600001 is refused.
  if (skew > static_cast<std::uint64_t>(kMaxSkewMs)) {
    logger().warn("DingTalk: stale timestamp");
    return empty_answer(403);
  }
  // The signature covers the timestamp alone, not the body: a captured pair sent again within
  // the hour, with this body or another, is refused.
  switch (accepted.admit(stamp_text + "\n" + sign, stamp, now)) {
    case ReplayWindow::Admission::Fresh:
      break;
    // Answered as a success although nothing enters the stream, since a repeated delivery needs no
    // further attempt. With a shared secret, the pairs of the adapter's own replies end here too.
    case ReplayWindow::Admission::Seen:
      logger().warn("DingTalk: replayed callback refused");
      return empty_answer(200);
    // A pair that cannot be remembered is refused, because its later repetition could not be
    // recognised.
    case ReplayWindow::Admission::Full:
      logger().warn("DingTalk: too many callbacks within the hour; this one is refused");
      return empty_answer(503);
  }
  auto message = parse_dingtalk_callback(body);
  if (!message) return empty_answer(200);
  // Fails only on a stop or a closed stream, when the message is no longer wanted.
  (void)stream.send(std::move(*message), base::kWaitForever, stop);
  return empty_answer(200);
}

}  // namespace

// Returns the stream before the port is bound. A bind failure therefore does not show in the
// result: it is logged and the stream is closed. The signing secret is required even when a
// callback secret is set, as send() signs with it.
ChannelResult<SharedMessageStream> DingTalkAdapter::start() {
  if (shared_->secret.view().empty()) {
    return std::unexpected(
        ChannelError::config("DingTalk: a signing secret is required to verify callbacks"));
  }
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  logger().info("DingTalk adapter starting webhook server on port " +
                std::to_string(webhook_port_));
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  tasks_.emplace_back([shared = shared_, port = webhook_port_, host = settings_.listen_host,
                       max_body = settings_.max_body_bytes, stream,
                       stop = shutdown_.get_token()](std::stop_token) {
    logger().info("DingTalk webhook server listening on " + host + ":" + std::to_string(port));
    InboundLimits limits;
    limits.max_body_bytes = max_body;
    auto server = InboundHttpServer::bind(host, port, limits);
    if (!server) {
      logger().warn("DingTalk: failed to bind port " + std::to_string(port) + ": " +
                    server.error().text());
      stream->close();
      return;
    }
    // Stored before serve(), which occupies this task until the stop; the value comes from the
    // server, not from the configured port.
    shared->bound_port.store((*server)->port());
    (*server)->serve(
        [&](InboundRequest& request) {
          return handle_callback(request, shared->callback_secret.view(), shared->pairs, *stream,
                                 stop);
        },
        stop);
    logger().info("DingTalk adapter shutting down");
    logger().info("DingTalk webhook server stopped");
    stream->close();
  });
  return stream;
}

// Only requests the stop; the destructor does the joining. The request cannot be withdrawn, so a
// later start() would hand its task a token that is already stopped.
AdapterResult DingTalkAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

// The user is ignored, because the access token alone selects where the reply goes. The first
// failing chunk ends the send with an error, and chunks before it have already gone out.
AdapterResult DingTalkAdapter::send(const ChannelUser& /*user*/, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  const std::string whole = text ? text->text : std::string(kUnsupported);
  const auto chunks = split_message(whole, kChunkBytes);
  const std::string& token = access_token_.view();
  for (std::string_view chunk : chunks) {
    const std::int64_t stamp = base::now_unix_millis();
    const std::string sign = compute_dingtalk_sign(shared_->secret.view(), stamp);
    // The pair goes out in the URL, where it can be read; while callbacks are checked with the
    // same secret it is counted as used before it leaves.
    if (shared_->secrets_shared() &&
        shared_->pairs.admit(std::to_string(stamp) + "\n" + sign, stamp, stamp) ==
            ReplayWindow::Admission::Full) {
      // Only a full window stops the send. Two chunks stamped in the same millisecond form the
      // same pair, and the second finding it already recorded is no error.
      return std::unexpected(
          ChannelError::refused("DingTalk: too many signed requests within the hour"));
    }
    // Base64 may contain '+', '/' and '=', which have meanings of their own in a query, so the
    // signature is encoded like the token.
    const std::string url =
        settings_.api_base + "/robot/send?access_token=" + encode_path_segment(token) +
        "&timestamp=" + std::to_string(stamp) + "&sign=" + encode_path_segment(sign);
    json body = {{"msgtype", "text"}, {"text", {{"content", std::string(chunk)}}}};
    auto response =
        http_json("POST", url, body.dump(-1, ' ', false, json::error_handler_t::replace),
                  settings_.request_timeout);
    // The URL carries the token: neither it nor its encoded form may reach an error text.
    if (!response) {
      return std::unexpected(ChannelError::connect(
          mask_secret(http_error_text(response.error(), token), encode_path_segment(token))));
    }
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(ChannelError::peer("DingTalk API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, token)));
    }
    json answer;
    try {
      answer = base::parse_json_or_throw(response->body);
    } catch (const json::exception& error) {
      return std::unexpected(ChannelError::peer(error.what()));
    }
    // A 2xx status is not enough: the body must also carry an integer errcode of 0. A missing code
    // or the string "0" counts as failure.
    const json* code = json_member(answer, "errcode");
    if (!code || !code->is_number_integer() || code->get<std::int64_t>() != 0) {
      return std::unexpected(ChannelError::peer(
          "DingTalk error: " + json_text(json_member(answer, "errmsg")).value_or("unknown")));
    }
    if (chunks.size() >= 2) {
      // On a stop the pause ends at once and the rest of the reply goes out unpaused.
      (void)pause_unless_stopped(settings_.chunk_pause, shutdown_.get_token());
    }
  }
  return {};
}

}  // namespace velmiros::channels
