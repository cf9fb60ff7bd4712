// The LINE adapter's webhook listener, signature check, event mapping and push sending.
#include "velmiros/channels/line/line_adapter.hpp"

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
#include "velmiros/channels/types/seen_id_set.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

// The static local is built once, on first use, and that construction is thread-safe, so the
// webhook thread and the adapter's callers can share the logger.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::line");
  return log;
}

// Limit handed to split_message. Each piece then travels as its own push request.
constexpr std::size_t kChunkBytes = 5000;
// An HMAC-SHA256 result is 32 raw bytes, which is 44 characters in base64. The check is made on
// the decoded form.
constexpr std::size_t kMacBytes = 32;
constexpr std::string_view kUnsupported = "(Unsupported content type)";

// "abcd...wxyz"; a text of four characters or fewer stands whole on both sides.
std::string short_form(std::string_view text) {
  if (text.size() <= 4) return std::string(text) + "..." + std::string(text);
  // The two halves overlap for five to seven characters: "abcde" becomes "abcd...bcde".
  return std::string(text.substr(0, 4)) + "..." + std::string(text.substr(text.size() - 4));
}

// A header counts only when it is made of tabs and visible ASCII characters.
std::string readable_header(const InboundRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (!value) return {};
  for (unsigned char c : *value) {
    // Read as unsigned, a byte such as 0xC3 is 195 and fails the upper bound. One bad character
    // voids the whole header, and the empty result then fails verify_line_signature just as a
    // missing header does.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return *value;
}

InboundResponse empty_answer(int status) {
  return InboundResponse{status, "text/plain; charset=utf-8", {}};
}

// Compact output. The replace handler puts U+FFFD in place of invalid UTF-8; the default handler
// would throw out of the send path instead.
std::string dump(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// State owned jointly by the adapter and its webhook thread, so the thread needs no pointer to the
// adapter. It is created once, in the constructor, so the delivery ids outlast a single run of the
// server. The port is atomic because the webhook thread stores it while callers read it; 0 means
// no bind has succeeded yet.
struct LineAdapter::Shared {
  extensions::SecretText secret;
  std::chrono::seconds replay_window;
  SeenIdSet deliveries;
  std::atomic<std::uint16_t> bound_port{0};

  Shared(extensions::SecretText s, std::chrono::seconds window)
      : secret(std::move(s)), replay_window(window) {}
};

// Recomputes the HMAC of the body under the channel secret and compares it with the decoded
// header. The body must be the bytes exactly as received: parsing and dumping the JSON again could
// change spacing or key order and so the MAC.
bool verify_line_signature(std::string_view secret, std::string_view body,
                           std::string_view signature) {
  if (signature.empty()) return false;
  const std::string computed = hmac_sha256(secret, body);
  auto received = base::base64_decode_canonical(signature);
  if (!received) {
    logger().warn("LINE: invalid base64 in X-Line-Signature");
    return false;
  }
  // The length is settled first, so the comparison below works on two values of 32 bytes.
  if (received->size() != kMacBytes) {
    logger().debug("LINE: signature length mismatch: computed=" + std::to_string(kMacBytes) +
                   " received=" + std::to_string(received->size()));
    return false;
  }
  // Raw bytes are compared with raw bytes; the computed MAC is turned into base64 only for the log
  // line.
  if (!constant_time_equal(computed, *received)) {
    logger().debug(
        "LINE: signature mismatch: computed=" + short_form(base::base64_encode(computed)) +
        " received=" + short_form(signature) + " body_len=" + std::to_string(body.size()));
    return false;
  }
  return true;
}

// Maps one webhook event to a channel message, or to nullopt unless it is a message event with
// non-empty text and a source. It checks neither age nor repetition: the webhook handler does that
// afterwards, on the same event.
std::optional<ChannelMessage> parse_line_event(const json& event) {
  if (json_text(json_member(event, "type")) != "message") return std::nullopt;
  const json* message = json_member(event, "message");
  if (!message) return std::nullopt;
  if (json_text(json_member(message, "type")) != "text") return std::nullopt;
  auto text = json_text(json_member(message, "text"));
  if (!text || text->empty()) return std::nullopt;
  const json* source = json_member(event, "source");
  if (!source) return std::nullopt;
  // A source without a type is treated as a direct chat with a user.
  const std::string source_type = json_text(json_member(source, "type")).value_or("user");
  const std::string user_id = json_text(json_member(source, "userId")).value_or("");
  // Replies go to the chat, not to the author. A group event with groupId "C1" and userId "U1"
  // yields chat id "C1" and user id "U1"; in a direct chat both are the user id.
  std::string chat_id = user_id;
  bool is_group = false;
  if (source_type == "room") {
    chat_id = json_text(json_member(source, "roomId")).value_or("");
    is_group = true;
  } else if (source_type == "group") {
    chat_id = json_text(json_member(source, "groupId")).value_or("");
    is_group = true;
  }
  ChannelMessage out;
  out.channel = ChannelType::custom_named("line");
  out.platform_message_id = json_text(json_member(message, "id")).value_or("");
  out.sender = ChannelUser{chat_id, user_id, std::nullopt};
  // The slash test has to come before the text is moved into the content below.
  if (text->starts_with('/')) {
    out.content.value = parse_slash_command(*text);
  } else {
    out.content = ChannelContent::text(std::move(*text));
  }
  // This is the time of receipt. The event's own time stamp serves only the window check.
  out.timestamp = std::chrono::system_clock::now();
  out.is_group = is_group;
  out.metadata.emplace("user_id", user_id);
  out.metadata.emplace("reply_to", chat_id);
  // The token is passed on as metadata only; send() in this adapter uses the push endpoint and
  // does not read it.
  if (auto token = json_text(json_member(event, "replyToken")); token && !token->empty()) {
    out.metadata.emplace("reply_token", std::move(*token));
  }
  out.metadata.emplace("source_type", source_type);
  // In a group or room the bot is addressed when one of the text's mentions is itself.
  if (const json* mentionees = json_member(json_member(message, "mention"), "mentionees");
      is_group && mentionees && mentionees->is_array()) {
    // One mention of the bot is enough, so the scan ends at the first. Direct chats never get this
    // flag, because the condition above requires is_group.
    for (const json& mentionee : *mentionees) {
      if (json_is_true(json_member(mentionee, "isSelf"))) {
        out.metadata.emplace(kMetaWasMentioned, true);
        break;
      }
    }
  }
  return out;
}

LineAdapter::LineAdapter(extensions::SecretText channel_secret, extensions::SecretText access_token,
                         std::uint16_t webhook_port, LineSettings settings)
    : shared_(std::make_shared<Shared>(std::move(channel_secret), settings.replay_window)),
      access_token_(std::move(access_token)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {}

// The stop request has to precede the joins: the webhook thread watches shutdown_ and would
// otherwise go on serving while join() waits for it. The thread never takes tasks_mutex_, so
// holding the lock across the joins cannot block it.
LineAdapter::~LineAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

// Gives 0 until the webhook thread has bound its socket, then the port the server reports. start()
// may return before that happens.
std::uint16_t LineAdapter::bound_port() const {
  return shared_->bound_port.load();
}

namespace {

// Whether an event's own time stamp (milliseconds) puts it outside the window; an event
// without one is judged by its id alone.
bool outside_window(const json& event, std::chrono::seconds window) {
  const json* stamp = json_member(event, "timestamp");
  // A stamp that is missing or not an integer does not reject the event.
  if (!stamp || !stamp->is_number_integer()) return false;
  const auto sent = base::from_unix_millis(stamp->get<std::int64_t>());
  // A number that cannot be turned into a time point counts as outside.
  if (!sent) return true;
  const auto now = std::chrono::system_clock::now();
  // The window reaches both ways and its edges are accepted. With a window of 300 s, an event
  // exactly 300 s old passes, while one 301 s old or 301 s ahead is refused.
  return *sent > now + window || *sent < now - window;
}

// The key under which a delivery counts once: the webhook event id, else the message id.
std::optional<std::string> delivery_key(const json& event) {
  // The prefixes keep the two kinds of id apart: "event:123" and "message:123" are different keys.
  // An empty id counts as missing, and an event with neither id gets no key, so it is not checked
  // for repetition.
  if (auto id = json_text(json_member(event, "webhookEventId")); id && !id->empty()) {
    return "event:" + *id;
  }
  if (auto id = json_text(json_member(json_member(event, "message"), "id")); id && !id->empty()) {
    return "message:" + *id;
  }
  return std::nullopt;
}

}  // namespace

// Checks the secret, proves the access token against the bot info endpoint, then starts the
// webhook thread and returns its stream. Failures up to that point are returned to the caller. A
// failed bind happens later, on the thread, and shows itself only as a log line and a closed
// stream.
ChannelResult<SharedMessageStream> LineAdapter::start() {
  // Every webhook call is signed: without the secret none could be verified.
  if (shared_->secret.view().empty()) {
    return std::unexpected(
        ChannelError::config("LINE: a channel secret is required to verify webhook calls"));
  }
  // The stop token lets a stop request reach this call while it is still waiting.
  auto info =
      http_json("GET", settings_.api_base + "/v2/bot/info", "", settings_.request_timeout,
                {{"Authorization", "Bearer " + access_token_.view()}}, shutdown_.get_token());
  if (!info) return std::unexpected(http_channel_error(info.error(), access_token_.view()));
  if (info->status < 200 || info->status > 299) {
    // The answer's body goes into the error text, so the access token is masked in it first.
    return std::unexpected(ChannelError::peer("LINE authentication failed " +
                                              status_with_reason(info->status) + ": " +
                                              mask_secret(info->body, access_token_.view())));
  }
  json body;
  try {
    body = base::parse_json_or_throw(info->body);
  } catch (const json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  logger().info("LINE adapter authenticated as " +
                json_text(json_member(body, "displayName")).value_or("LINE Bot"));

  // Shared between the caller, who reads, and the webhook thread, which writes and closes it.
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  // Settings are captured by value and the state by shared pointer, so the thread does not touch
  // the adapter. The unnamed parameter is the jthread's own stop token; the thread obeys the one
  // from shutdown_ instead, which stop() and the destructor both trigger.
  tasks_.emplace_back([shared = shared_, port = webhook_port_, host = settings_.listen_host,
                       max_body = settings_.max_body_bytes, stream,
                       stop = shutdown_.get_token()](std::stop_token) {
    InboundLimits limits;
    limits.max_body_bytes = max_body;
    // Written before the bind: a port that is taken shows this line, then the failure.
    logger().info("LINE webhook server listening on " + host + ":" + std::to_string(port));
    auto server = InboundHttpServer::bind(host, port, limits);
    if (!server) {
      logger().warn("LINE webhook bind failed: " + server.error().text());
      // Closing the stream is how the reader learns that no message will come.
      stream->close();
      return;
    }
    shared->bound_port.store((*server)->port());
    // Answers 404 for another path, 405 for another method, 401 for a bad signature and 400 for
    // broken JSON. The signature is checked on the raw body before any parsing, so unsigned input
    // never reaches the JSON parser.
    auto handler = [&](InboundRequest& request) -> InboundResponse {
      if (request.path() != "/webhook") return empty_answer(404);
      if (request.method != "POST") return empty_answer(405);
      const std::string signature = readable_header(request, "x-line-signature");
      if (!verify_line_signature(shared->secret.view(), request.body, signature)) {
        logger().warn("LINE: invalid webhook signature");
        return empty_answer(401);
      }
      json body;
      try {
        body = base::parse_json_or_throw(request.body);
      } catch (const json::exception& error) {
        logger().warn(std::string("LINE: failed to parse webhook body as JSON: ") + error.what());
        return empty_answer(400);
      }
      const json* events = json_member(body, "events");
      // A signed body without an events array is still acknowledged with 200, as is one whose
      // array is empty.
      if (!events || !events->is_array()) return empty_answer(200);
      for (const json& event : *events) {
        auto message = parse_line_event(event);
        // Events that carry no usable text are dropped before the delivery check, so their ids are
        // not recorded.
        if (!message) continue;
        // A signed body captured and sent again is refused by its events' ids and times.
        if (outside_window(event, shared->replay_window)) {
          logger().warn("LINE: event outside the accepted time window skipped");
          continue;
        }
        // A true result means the key was already there. The window check comes first, so an event
        // refused for its age leaves no key behind. The key is recorded before the message is
        // handed to the stream.
        if (auto key = delivery_key(event); key && shared->deliveries.check_and_insert(*key))
          continue;
        // Fails only on a stop or a closed stream, when the message is no longer wanted.
        (void)stream->send(std::move(*message), base::kWaitForever, stop);
      }
      // The answer covers the whole batch: skipped events do not change it.
      return empty_answer(200);
    };
    (*server)->serve(handler, stop);
    logger().info("LINE adapter shutting down");
    stream->close();
  });
  return stream;
}

// Only requests the stop and returns at once. The webhook thread closes the stream itself, and the
// destructor joins it.
AdapterResult LineAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

// Fails only when no HTTP answer arrived. Any status counts as success here, so callers must check
// it themselves. Unlike the request in start(), this one carries no stop token and is bounded by
// the timeout alone.
ChannelResult<base::HttpResponse> LineAdapter::push(const std::string& body) {
  auto response =
      http_json("POST", settings_.api_base + "/v2/bot/message/push", body,
                settings_.request_timeout, {{"Authorization", "Bearer " + access_token_.view()}});
  if (!response) return std::unexpected(http_channel_error(response.error(), access_token_.view()));
  return std::move(*response);
}

// Sends the pieces one after another and ends at the first failure; pieces already accepted stay
// delivered. A text of 12000 ASCII characters needs at least three requests.
AdapterResult LineAdapter::push_text_message(const std::string& to, std::string_view text) {
  for (std::string_view chunk : split_message(text, kChunkBytes)) {
    // json::array is explicit so that "messages" becomes an array holding one object; bare nested
    // braces could be read as a different JSON shape.
    json body = {{"to", to},
                 {"messages", json::array({{{"type", "text"}, {"text", std::string(chunk)}}})}};
    auto response = push(dump(body));
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(ChannelError::peer("LINE push API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, access_token_.view())));
    }
  }
  return {};
}

// Text goes out in pieces, an image by its URL with the caption as a separate text, and other
// content as a fixed notice.
AdapterResult LineAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* text = std::get_if<ChannelContent::Text>(&content.value)) {
    return push_text_message(user.platform_id, text->text);
  }
  if (const auto* image = std::get_if<ChannelContent::Image>(&content.value)) {
    json body = {{"to", user.platform_id},
                 {"messages", json::array({{{"type", "image"},
                                            {"originalContentUrl", image->url},
                                            {"previewImageUrl", image->url}}})}};
    auto response = push(dump(body));
    if (!response) return std::unexpected(response.error());
    // A refused image is logged and does not end the call, so the caption is still sent; without
    // one the call reports success. A transport failure has already returned above.
    if (response->status < 200 || response->status > 299) {
      logger().warn("LINE image push error " + status_with_reason(response->status) + ": " +
                    mask_secret(response->body, access_token_.view()));
    }
    if (image->caption && !image->caption->empty()) {
      return push_text_message(user.platform_id, *image->caption);
    }
    return {};
  }
  return push_text_message(user.platform_id, kUnsupported);
}

}  // namespace velmiros::channels
