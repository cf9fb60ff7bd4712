// The generic webhook adapter's endpoint, signatures and callback sending.
#include "velmiros/channels/webhook/webhook_adapter.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/inbound_http.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

// Receives messages as signed HTTP POSTs and sends replies as signed POSTs to a callback address.
// start() launches a server thread whose handler checks the signature, the payload, the timestamp
// and then the replay guard, in that order, before it queues a message on the stream that start()
// returned. send() splits a reply into chunks and signs each with the same secret and the same
// function that inbound requests are checked with. The secret, the replay guard and the bound port
// live in one shared block, held by both the adapter and its server threads.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::webhook");
  return log;
}

constexpr std::size_t kMaxBodyBytes = 2097152;
constexpr std::size_t kChunkBytes = 65535;

// RFC 3339 with "+00:00" and as many fraction digits as the sub-second part needs.
std::string callback_timestamp(base::TimePoint now) {
  // The remainder keeps the sign of the time, so an instant before 1970 gives a negative part:
  // -250000000 becomes 750000000 with the correction below.
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
      1000000000;
  if (nanos < 0) nanos += 1000000000;
  // Picks the coarsest precision that loses nothing: 120000000 ns prints as milliseconds, 120000
  // as microseconds and 120500 as nanoseconds, because 120500 leaves 500 when divided by 1000.
  base::SecondsFraction fraction = nanos == 0             ? base::SecondsFraction::none
                                   : nanos % 1000000 == 0 ? base::SecondsFraction::millis
                                   : nanos % 1000 == 0    ? base::SecondsFraction::micros
                                                          : base::SecondsFraction::nanos;
  std::string text = base::format_rfc3339(now, fraction);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// The signed `timestamp` of an inbound body: Unix seconds (or milliseconds, for values past
// the year 5138 in seconds) as a number, or RFC 3339 text.
std::optional<base::TimePoint> inbound_timestamp(const json& body) {
  auto it = body.find("timestamp");
  if (it == body.end()) return std::nullopt;
  if (it->is_string()) return base::parse_rfc3339(it->get<std::string>());
  if (it->is_number_integer() || it->is_number_unsigned()) {
    // A value above the signed 64-bit range would turn negative in the conversion below, so it
    // counts as no timestamp.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    std::int64_t value = it->get<std::int64_t>();
    // 1700000000 is below the limit and read as seconds; 1700000000000 is above it and read as
    // milliseconds, giving the same instant. Negative values are read as seconds.
    return value > 100000000000LL ? base::from_unix_millis(value) : base::from_unix_seconds(value);
  }
  return std::nullopt;
}

// A header value counts only when it is made of tabs and visible ASCII characters.
std::string readable_header(const InboundRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (!value) return {};
  // Unsigned, so that bytes from 0x80 up compare as large values and are refused instead of
  // turning negative. A refused or absent header reads as empty, which no computed signature
  // equals, so the request ends in the 403 answer.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return *value;
}

InboundResponse text_answer(int status, std::string body) {
  return InboundResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

// Outlives neither owner alone: the server thread holds its own reference and reaches the secret,
// guard and port without touching the adapter. Because the adapter keeps one block, signatures
// seen during one start() are still known to a later one.
struct WebhookAdapter::Shared {
  extensions::SecretText secret;
  WebhookReplayGuard replays;
  // Written by the server thread and read by callers on other threads, hence atomic. It stays 0
  // until a bind succeeds.
  std::atomic<std::uint16_t> bound_port{0};
  Shared(extensions::SecretText s, std::chrono::seconds window)
      : secret(std::move(s)), replays(window) {}
};

// HMAC-SHA256 of the body, written as "sha256=" and 64 lowercase hex digits, 71 characters in all.
// It must be given the exact bytes that travel, since reformatting the JSON would change the
// result.
std::string compute_webhook_signature(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may hold a null pointer, which HMAC can take to mean that no key was given. The
  // address of a static byte with length 0 avoids that, and the byte itself is not read.
  const void* key =
      secret.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(secret.data());
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
       body.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(body.data()), body.size(),
       digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Looks at every character even after a mismatch, because stopping at the first one would let the
// answer time reveal how many leading characters were right. The early return on length gives
// nothing away, as the expected length is fixed.
bool webhook_signature_matches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// Only a non-empty string "message" is required. Other members that are absent or of the wrong
// type are ignored, leaving the payload's defaults, so a badly typed optional member does not
// reject the request.
std::optional<WebhookPayload> parse_webhook_payload(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto message = body.find("message");
  if (message == body.end() || !message->is_string() || message->get<std::string>().empty()) {
    return std::nullopt;
  }
  WebhookPayload payload;
  payload.message = message->get<std::string>();
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto v = text_member("sender_id")) payload.sender_id = *v;
  if (auto v = text_member("sender_name")) payload.sender_name = *v;
  payload.thread_id = text_member("thread_id");
  if (auto it = body.find("is_group"); it != body.end() && it->is_boolean()) {
    payload.is_group = it->get<bool>();
  }
  if (auto it = body.find("metadata"); it != body.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      MetadataValue converted;
      if (value.is_null()) {
        converted = nullptr;
      } else if (value.is_boolean()) {
        converted = value.get<bool>();
      } else if (value.is_number_integer()) {
        converted = value.get<std::int64_t>();
      } else if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        converted = u <= INT64_MAX ? MetadataValue(static_cast<std::int64_t>(u))
                                   : MetadataValue(static_cast<double>(u));
      } else if (value.is_number_float()) {
        converted = value.get<double>();
      } else if (value.is_string()) {
        converted = value.get<std::string>();
      } else {
        // Objects and arrays travel as their compact JSON text.
        converted = value.dump();
      }
      payload.metadata.emplace(key, std::move(converted));
    }
  }
  return payload;
}

// Records a signature and tells whether it was new. The map answers the lookup and the queue keeps
// arrival order for expiry; both hold the same signatures, so they must be changed together under
// the lock.
bool WebhookReplayGuard::first_sighting(const std::string& signature, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A body outside the window is refused by its timestamp, so older sightings can go; twice the
  // window covers a sender clock ahead of ours.
  while (!order_.empty() && now - order_.front().first > 2 * window_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  // A repeat leaves the first sighting's time as it was, so sending the same body again does not
  // prolong its entry.
  if (seen_.contains(signature)) return false;
  seen_.emplace(signature, now);
  order_.emplace_back(now, signature);
  return true;
}

WebhookAdapter::WebhookAdapter(extensions::SecretText secret, std::uint16_t listen_port,
                               std::optional<std::string> callback_url, WebhookSettings settings)
    : shared_(std::make_shared<Shared>(std::move(secret), settings.timestamp_window)),
      listen_port_(listen_port),
      callback_url_(std::move(callback_url)),
      settings_(std::move(settings)) {}

WebhookAdapter::~WebhookAdapter() {
  // The servers watch this source and ignore the token that jthread passes them, so it has to be
  // triggered before the joins below.
  shutdown_.request_stop();
  std::lock_guard lock(servers_mutex_);
  for (auto& server : servers_) {
    if (server.joinable()) server.join();
  }
}

std::uint16_t WebhookAdapter::bound_port() const {
  return shared_->bound_port.load();
}

// Returns the stream before the port is bound. A failed bind is therefore not an error from
// start(); the reader sees it as a stream that gets closed.
ChannelResult<SharedMessageStream> WebhookAdapter::start() {
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  logger().info("Webhook adapter starting HTTP server on port " + std::to_string(listen_port_));
  std::lock_guard lock(servers_mutex_);
  std::erase_if(servers_, [](std::jthread& t) { return !t.joinable(); });
  // Everything the thread needs is captured by value, with the stream and the shared block held by
  // shared pointers.
  servers_.emplace_back([shared = shared_, port = listen_port_, host = settings_.listen_host,
                         window = settings_.timestamp_window, stream,
                         stop = shutdown_.get_token()](std::stop_token) {
    // A host with a colon is an IPv6 address and needs brackets to set it apart from the port:
    // "::1" with port 8080 is shown as "[::1]:8080". The bind itself gets the plain host.
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(port);
    InboundLimits limits;
    limits.max_body_bytes = kMaxBodyBytes;
    // Told before the bind is tried, with the port as configured, so that a port already taken
    // shows as this line followed by the bind failure.
    logger().info("Webhook HTTP server listening on " + address);
    auto server = InboundHttpServer::bind(host, port, limits);
    if (!server) {
      logger().warn("Webhook: failed to bind port " + std::to_string(port) + ": " +
                    server.error().text());
      // Without this, a reader would wait on a stream that no server will fill.
      stream->close();
      return;
    }
    // Takes the port from the bound server and not from the configuration; bound_port() reports
    // this value.
    shared->bound_port.store((*server)->port());
    auto handler = [&](InboundRequest& request) -> InboundResponse {
      if (request.path() != "/webhook") return text_answer(404, "Not Found");
      if (request.method != "POST") return text_answer(405, "Method Not Allowed");
      const std::string given = readable_header(request, "X-Webhook-Signature");
      // Computed over the raw body before any parsing, so unsigned input never reaches the JSON
      // reader.
      const std::string expected = compute_webhook_signature(shared->secret.view(), request.body);
      if (!webhook_signature_matches(given, expected)) {
        logger().warn("Webhook: invalid signature");
        return text_answer(403, "Forbidden: invalid signature");
      }
      json body = base::parse_json_or_discarded(request.body);
      if (body.is_discarded()) return text_answer(400, "Invalid JSON");
      auto payload = parse_webhook_payload(body);
      // A correctly signed body with no usable message is acknowledged and dropped. This comes
      // before the replay guard, so such a body leaves no entry there.
      if (!payload) return text_answer(200, "ok");
      // A captured request sent again, or one held back, is refused: the timestamp is signed
      // with the body, and each signed body is accepted once.
      auto sent_at = inbound_timestamp(body);
      auto now = std::chrono::system_clock::now();
      // Both ends are inclusive: with a 300 s window, a stamp exactly 300 s old or 300 s ahead
      // still passes. A missing or unreadable timestamp is refused like a late one.
      if (!sent_at || *sent_at > now + window || *sent_at < now - window) {
        logger().warn("Webhook: timestamp missing or outside the accepted window");
        return text_answer(403, "Forbidden: timestamp missing or outside the accepted window");
      }
      // Placed after the time check so that stale requests do not fill the guard. The expected
      // signature equals the given one by now and identifies the body.
      if (!shared->replays.first_sighting(expected)) {
        logger().warn("Webhook: replayed request refused");
        return text_answer(403, "Forbidden: replayed request");
      }
      ChannelMessage message;
      message.channel = ChannelType::custom_named("webhook");
      message.platform_message_id = "wh-" + std::to_string(base::now_unix_millis());
      message.sender = ChannelUser{payload->sender_id, payload->sender_name, std::nullopt};
      if (payload->message.starts_with('/')) {
        message.content.value = parse_slash_command(payload->message);
      } else {
        message.content = ChannelContent::text(std::move(payload->message));
      }
      message.timestamp = std::chrono::system_clock::now();
      message.is_group = payload->is_group;
      message.thread_id = std::move(payload->thread_id);
      message.metadata = std::move(payload->metadata);
      // Fails only on a stop or a closed stream, when the message is no longer wanted.
      (void)stream->send(std::move(message), base::kWaitForever, stop);
      // Sent after the stream has taken or refused the message, so a full stream delays the
      // caller's answer.
      return text_answer(200, "ok");
    };
    (*server)->serve(handler, stop);
    logger().info("Webhook adapter shutting down");
    logger().info("Webhook HTTP server stopped");
    stream->close();
  });
  return stream;
}

// Sends one signed request per chunk and stops at the first failure, by which time earlier chunks
// may have been delivered. Content other than text is replaced by a fixed notice.
AdapterResult WebhookAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (!callback_url_) {
    return std::unexpected(
        ChannelError::config("Webhook: no callback_url configured for outbound messages"));
  }
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  const std::string whole = text ? text->text : std::string("(Unsupported content type)");
  auto chunks = split_message(whole, kChunkBytes);
  for (std::string_view chunk : chunks) {
    json body = {{"message", std::string(chunk)},
                 {"recipient_id", user.platform_id},
                 {"recipient_name", user.display_name},
                 {"sender_id", "velmiros"},
                 {"sender_name", "VelmirOS"},
                 {"timestamp", callback_timestamp(std::chrono::system_clock::now())}};
    // Serialised once, and the same bytes are signed and sent. Invalid UTF-8 is replaced here,
    // where the default handler would throw.
    const std::string bytes = body.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string signature = compute_webhook_signature(shared_->secret.view(), bytes);
    base::HttpRequest request;
    request.method = "POST";
    request.url = *callback_url_;
    request.headers = {{"Content-Type", "application/json"}, {"X-Webhook-Signature", signature}};
    request.body = bytes;
    request.timeout = settings_.send_timeout;
    request.max_body_bytes = 64 * 1024;
    auto response = base::http_request(std::move(request));
    if (!response) return std::unexpected(http_channel_error(response.error(), {}));
    // Any answer outside 2xx, a 429 included, ends the reply: the callback program decides
    // whether to ask for it again.
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(ChannelError::peer("Webhook callback error " +
                                                status_with_reason(response->status) + ": " +
                                                response->body));
    }
    // Spaces out the parts of a split reply; a reply that fits in one chunk is not delayed.
    if (chunks.size() >= 2) std::this_thread::sleep_for(settings_.chunk_pause);
  }
  return {};
}

// Signals the servers without waiting for them; the destructor joins them.
AdapterResult WebhookAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
