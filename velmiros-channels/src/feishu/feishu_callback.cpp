// The Feishu callback server: URL verification, decryption of encrypted bodies, the
// verification token, the request signature, duplicate filtering and forwarding of messages.
#include <nlohmann/json.hpp>

#include "feishu_receive.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/feishu/feishu_event.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/inbound_http.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::feishu");
  return log;
}

constexpr std::size_t kIvBytes = 16;
// The AES block size, which is also the largest padding length.
constexpr std::size_t kBlock = 16;

InboundResponse json_answer(int status, const json& body) {
  return InboundResponse{status, "application/json", body.dump()};
}

const json& ok_body() {
  static const json kOk = {{"code", 0}};
  return kOk;
}

bool json_content_type(const InboundRequest& request) {
  auto type = request.header("Content-Type");
  if (!type) return false;
  // Drops parameters, so "application/json; charset=utf-8" passes; without a semicolon, npos keeps
  // the whole value.
  std::string_view essence = std::string_view(*type).substr(0, type->find(';'));
  essence = text::trim_white_space(essence);
  return essence == "application/json" ||
         (essence.starts_with("application/") && essence.ends_with("+json"));
}

// Whether `given` is the platform's signature of the request: the hexadecimal SHA-256 of the
// timestamp, the nonce, the encrypt key and the raw body, joined.
bool signature_matches(const InboundRequest& request, std::string_view encrypt_key,
                       std::chrono::seconds window) {
  auto timestamp = request.header("X-Lark-Request-Timestamp");
  auto nonce = request.header("X-Lark-Request-Nonce");
  auto given = request.header("X-Lark-Signature");
  // All three headers are required; a request lacking one is treated as unsigned.
  if (!timestamp || !nonce || !given) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string expected;
  // The hash covers the body exactly as received. Dumping the parsed JSON again could change
  // spacing or key order and so the digest.
  for (unsigned char byte :
       sha256_bytes(*timestamp + *nonce + std::string(encrypt_key) + request.body)) {
    // High half first, in lower case: the byte 0xA7 adds "a7".
    expected += kHex[byte >> 4];
    expected += kHex[byte & 15];
  }
  // A plain comparison could stop at the first differing byte and show by its timing how much of a
  // guess was right.
  if (!constant_time_equal(expected, *given)) return false;
  // The timestamp is signed: a captured request sent again later is refused by it.
  auto seconds = parse_i64(*timestamp);
  if (!seconds) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The window is open on both sides to allow for clocks that differ: with 300 seconds and a
  // present time of 1000, timestamps from 700 to 1300 pass.
  return *seconds >= now - window.count() && *seconds <= now + window.count();
}

// The token an event presents: the header's for schema 2.0, the event's own otherwise.
std::string presented_token(const json& event) {
  // A header object settles the matter: if it has no token, the event's own is not tried.
  if (const json* header = json_member(event, "header"); header && header->is_object()) {
    return json_text(json_member(header, "token")).value_or("");
  }
  return json_text(json_member(event, "token")).value_or("");
}

// Holds references to the context and the stream, so it must not outlive the server function that
// builds it on its stack.
struct CallbackState {
  const FeishuReceiveContext& context;
  MessageStream& stream;
  std::stop_token stop;
};

void forward(CallbackState& state, ChannelMessage message) {
  // True means the id was seen before. This works beside the event id filter: one message that
  // arrives under two event ids is still forwarded once.
  if (state.context.shared->seen_message_ids.check_and_insert(message.platform_message_id)) {
    return;
  }
  // Fails only on a stop or a closed stream, when the message is no longer wanted.
  (void)state.stream.send(std::move(message), base::kWaitForever, state.stop);
}

// The order is decryption, URL verification, signature, token, duplicate filter, parsing. The
// checks come before anything is remembered or forwarded, and events that yield no message are
// still answered with code 0.
InboundResponse handle_feishu_callback(CallbackState& state, const InboundRequest& request,
                                       const json& raw) {
  const auto& context = state.context;
  const std::string& label = context.label;
  const auto& token = context.callback.verification_token;
  const auto& key = context.callback.encrypt_key;
  // Starts as the body itself and is replaced by the decrypted event when a key is set; `raw`
  // stays unchanged for the challenge lookup.
  json event = raw;
  // The string test matters as much as the presence test, because the get below would throw on
  // another type.
  const bool encrypted = json_member(raw, "encrypt") && json_member(raw, "encrypt")->is_string();
  if (key) {
    // With an encrypt key every body must come encrypted: a plain one could be anyone's.
    if (!encrypted) {
      logger().warn(label + ": plain callback body refused while an encrypt key is set");
      return json_answer(400, {{"error", "decrypt failed"}});
    }
    auto decrypted = decrypt_callback_payload(raw["encrypt"].get<std::string>(), key->view());
    if (!decrypted) {
      logger().warn(label + ": decrypt failed: " + decrypted.error().message);
      // The answer is the same as for a plain body; the exact cause goes only to the log.
      return json_answer(400, {{"error", "decrypt failed"}});
    }
    event = std::move(*decrypted);
  }
  auto wrong_token = [&] {
    logger().warn(label + ": invalid verification token");
    return json_answer(403, json::object());
  };
  // This is answered before the signature check. With a key set the body has already had to
  // decrypt, and with a token set the token must match here.
  if (json_text(json_member(event, "type")) == "url_verification") {
    if (token &&
        !constant_time_equal(json_text(json_member(event, "token")).value_or(""), token->view())) {
      return wrong_token();
    }
    const json* challenge = json_member(raw, "challenge");
    // For a plain body both lookups see the same JSON; this one matters when the challenge was
    // inside the encrypted part. The value is echoed as it is.
    if (!challenge) challenge = json_member(event, "challenge");
    return json_answer(200, {{"challenge", challenge ? *challenge : json("")}});
  }
  // Runs only with a key because the key is part of the signed text.
  if (key && !signature_matches(request, key->view(), context.settings.replay_window)) {
    logger().warn(label + ": invalid request signature");
    return json_answer(403, json::object());
  }
  if (token && !constant_time_equal(presented_token(event), token->view())) return wrong_token();
  if (auto id = json_text(json_member(json_member(event, "header"), "event_id"))) {
    // Ids are recorded only after the signature and token checks; otherwise a refused request
    // could use up an id and make the real event look like a repeat. An event without an id passes
    // on to the message id filter in forward.
    if (context.shared->seen_event_ids.check_and_insert(*id)) return json_answer(200, ok_body());
  }
  if (json_text(json_member(event, "schema")) == "2.0") {
    if (auto message =
            parse_feishu_event(event, context.callback.bot_names, context.channel_name)) {
      forward(state, std::move(*message));
    }
    return json_answer(200, ok_body());
  }
  // Events without schema 2.0 keep their type inside the inner event object; types other than
  // "message" are acknowledged and dropped.
  if (json_text(json_member(json_member(event, "event"), "type")) == "message") {
    if (auto message = parse_feishu_legacy_event(event, context.channel_name)) {
      forward(state, std::move(*message));
    }
  }
  return json_answer(200, ok_body());
}

}  // namespace

// The decoded data is a 16-byte IV followed by the AES-256-CBC ciphertext, and the key is the
// SHA-256 of the configured text, which gives the 32 bytes needed. Padding, UTF-8 and JSON are
// then checked in turn, each failure ending as a crypto error.
std::expected<json, ChannelError> decrypt_callback_payload(std::string_view encrypted,
                                                           std::string_view encrypt_key) {
  auto data = base::base64_decode_canonical(encrypted);
  if (!data) return std::unexpected(ChannelError::crypto(std::string("Invalid Base64 text")));
  if (data->size() < kIvBytes) {
    return std::unexpected(ChannelError::crypto(std::string("Encrypted data too short")));
  }
  const std::string_view iv = std::string_view(*data).substr(0, kIvBytes);
  const std::string_view ciphertext = std::string_view(*data).substr(kIvBytes);
  const std::string unpad_error = "Decryption failed: Unpad Error";
  // Data of exactly 16 bytes passes the size test above but leaves no ciphertext, and is stopped
  // here. CBC works on whole blocks, and the last byte read below needs a plaintext that is not
  // empty.
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return std::unexpected(ChannelError::crypto(unpad_error));
  }
  auto plain = aes_256_cbc_decrypt(sha256_bytes(encrypt_key), iv, ciphertext);
  if (!plain) return std::unexpected(ChannelError::crypto(unpad_error));
  // The last byte tells the padding length and every padding byte must repeat it. A 13-byte text
  // ends in three bytes of value 3, so positions 13 to 15 are checked and the text is cut back to
  // 13. A text that fills its block carries 16 more bytes, so 0 is not a valid length.
  const auto pad = static_cast<unsigned char>(plain->back());
  if (pad < 1 || pad > kBlock) return std::unexpected(ChannelError::crypto(unpad_error));
  for (std::size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != pad) {
      return std::unexpected(ChannelError::crypto(unpad_error));
    }
  }
  plain->resize(plain->size() - pad);
  if (!text::is_valid_utf8(*plain)) {
    return std::unexpected(ChannelError::crypto(std::string("invalid utf-8 sequence")));
  }
  try {
    return base::parse_json_or_throw(*plain);
  } catch (const json::exception& error) {
    return std::unexpected(ChannelError::crypto(std::string(error.what())));
  }
}

// Blocks its thread until the stop token fires, and closes the stream on both ways out, so a
// reader learns that no more messages will come.
void run_feishu_callback_server(const FeishuReceiveContext& context, SharedMessageStream stream,
                                std::stop_token stop) {
  const std::string& label = context.label;
  std::string path = context.callback.webhook_path.value_or("/feishu/webhook");
  // A route is a path: one configured without its leading slash gets it.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  const std::uint16_t port = context.callback.port;
  logger().info(label + " webhook server listening on " + context.settings.listen_host + ":" +
                std::to_string(port));
  InboundLimits limits;
  limits.max_body_bytes = context.settings.max_body_bytes;
  auto server = InboundHttpServer::bind(context.settings.listen_host, port, limits);
  if (!server) {
    logger().warn(label + " webhook bind failed: " + server.error().text());
    // start() has already returned by now, so closing the stream is how its caller notices that
    // the bind failed.
    stream->close();
    return;
  }
  // Publishes the port the server reports, not the configured one, for bound_port() to read from
  // other threads.
  context.shared->bound_port.store((*server)->port());
  // The handler below captures this state and `path` by reference, which holds because serve runs
  // within this call.
  CallbackState state{context, *stream, stop};
  (*server)->serve(
      [&](InboundRequest& request) -> InboundResponse {
        // Path, method, content type and JSON syntax are tested in that order, so a wrong path
        // gets 404 whatever its method.
        if (request.path() != path) return InboundResponse{404, "text/plain", "Not Found"};
        if (request.method != "POST") {
          return InboundResponse{405, "text/plain", "Method Not Allowed"};
        }
        if (!json_content_type(request)) {
          return InboundResponse{415, "text/plain",
                                 "Expected request with `Content-Type: application/json`"};
        }
        // A syntax error comes back as a discarded value and not as an exception, so it can be
        // answered with 400 here.
        json raw = base::parse_json_or_discarded(request.body);
        if (raw.is_discarded()) {
          return InboundResponse{400, "text/plain", "Failed to parse the request body as JSON"};
        }
        return handle_feishu_callback(state, request, raw);
      },
      stop);
  logger().info(label + " adapter shutting down");
  stream->close();
}

}  // namespace velmiros::channels
