// The Threema adapter: the credential check, the webhook listener and its callbacks, and the
// simple send of replies.
#include "velmiros/channels/threema/threema_adapter.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/threema/threema_box.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/inbound_http.hpp"
#include "velmiros/channels/types/replay_window.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/replace.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/api/secrets_catalog_query.hpp"

namespace velmiros::channels {
namespace {

// The function-local static is built on the first call, which C++ makes thread-safe, so request
// handlers may log concurrently.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::threema");
  return log;
}

// Sent in place of the content when send is given something other than text.
constexpr std::string_view kUnsupported = "(Unsupported content type)";

// Encodes byte by byte for a form body or query value: unreserved characters stay, a space becomes
// "+", and the rest become "%" with two upper-case digits. "a b&c" gives "a+b%26c"; a multi-byte
// UTF-8 character gives one escape per byte.
std::string form_component(std::string_view text) {
  std::string out;
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // The unsigned cast keeps bytes above 127 valid for isalnum and makes the shift below index
    // kHex with 0 to 15.
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The HTTP client's error without the request's URL, which carries the secret.
std::string request_error(const base::HttpError& error, std::string_view url,
                          std::string_view secret) {
  // The whole URL goes first, then the secret alone. Masking first could alter the URL inside the
  // message, and it would no longer match.
  return mask_secret(text::replace_all(error.message, url, "<url>"), secret);
}

// Bytes of an even run of hexadecimal digits (either case); none for anything else.
std::optional<std::string> hex_bytes(std::string_view hex) {
  // An empty input passes this test and gives an empty string, not none, so callers that need a
  // key check its length as well.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "4f" is 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace

// Reads the callback's fields from a JSON object or, for other content types, from a form body.
// JSON is all or nothing: one value that is not a string gives an empty map, which
// parse_threema_webhook then refuses for lack of "from".
ThreemaFields threema_fields(std::string_view body, std::string_view content_type) {
  ThreemaFields fields;
  std::string text = text::is_valid_utf8(body) ? std::string(body) : text::to_valid_utf8(body);
  // A substring search, so parameters after the type, as in "application/json; charset=utf-8", do
  // not matter.
  if (text::to_ascii_lower(content_type).find("application/json") != std::string::npos) {
    auto value = base::parse_json_or_discarded(text);
    if (!value.is_object()) return {};
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it->is_string()) return {};
      fields[it.key()] = it->get<std::string>();
    }
    return fields;
  }
  std::string_view rest = text;
  // Takes one pair per round. "a=1&&b" gives a as "1", skips the empty pair, and gives b an empty
  // value. A repeated name keeps its last value.
  while (!rest.empty()) {
    std::size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    std::size_t equals = pair.find('=');
    std::string name(pair.substr(0, equals));
    std::string value(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    // Must come before the percent decoding: in "a%2Bb+c" the escaped plus has to survive, giving
    // "a+b c".
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    if (!pair.empty()) {
      fields[types::decode_form_component(name)] = types::decode_form_component(value);
    }
    // Without this break the last pair would loop for ever, as npos + 1 wraps to 0 and nothing
    // would be removed from rest.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return fields;
}

// HMAC-SHA256 over the listed values, joined in exactly this order with no separator; an absent
// field adds nothing. The result is lower-case hexadecimal, 64 digits. Fields outside the list are
// not covered by the MAC.
std::string threema_callback_mac(const ThreemaFields& fields, std::string_view secret) {
  std::string data;
  for (const char* name : {"from", "to", "messageId", "date", "nonce", "box"}) {
    if (auto it = fields.find(name); it != fields.end()) data += it->second;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

// Gives a message when the MAC matches and the box opens to non-empty text, and none otherwise. It
// does not judge age or repetition; the listener calls first_fresh_delivery for that afterwards.
std::optional<ChannelMessage> parse_threema_webhook(const ThreemaFields& fields,
                                                    std::string_view own_id,
                                                    std::string_view secret,
                                                    const ThreemaBoxOpener& open_box) {
  auto from = fields.find("from");
  // Callbacks naming the gateway's own ID as sender are dropped, so the adapter does not take in
  // its own messages.
  if (from == fields.end() || from->second == own_id) return std::nullopt;
  // Only the gateway knows the secret: a request without its MAC is anyone's.
  auto mac = fields.find("mac");
  if (mac == fields.end()) return std::nullopt;
  std::string expected = threema_callback_mac(fields, secret);
  // The expected MAC is in lower case, so one given in upper case has to be folded before the byte
  // comparison.
  std::string given = text::to_ascii_lower(mac->second);
  // The lengths must be compared first, as CRYPTO_memcmp reads expected.size() bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // The message is the box the MAC covers; nothing else of the request speaks for the sender.
  auto nonce = fields.find("nonce");
  auto box = fields.find("box");
  // The opener is empty when no private key is configured, so every callback then ends here.
  if (!open_box || nonce == fields.end() || box == fields.end()) return std::nullopt;
  auto nonce_bytes = hex_bytes(nonce->second);
  auto box_bytes = hex_bytes(box->second);
  if (!nonce_bytes || !box_bytes) return std::nullopt;
  // Opening may cost a request to the key directory, which is why it comes after the MAC check.
  auto plain = open_box(from->second, *nonce_bytes, *box_bytes);
  auto text = plain ? threema_text_of(*plain) : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  ChannelMessage message;
  message.channel = ChannelType::custom_named("threema");
  // A missing id is tolerated here, but first_fresh_delivery refuses the callback without one.
  if (auto id = fields.find("messageId"); id != fields.end())
    message.platform_message_id = id->second;
  // The sender's ID fills both fields, there being no separate display name.
  message.sender = ChannelUser{from->second, from->second, std::nullopt};
  if (text->starts_with('/')) {
    message.content = ChannelContent{parse_slash_command(*text)};
  } else {
    message.content = ChannelContent::text(std::move(*text));
  }
  // The time of receipt, not the callback's "date" field.
  message.timestamp = std::chrono::system_clock::now();
  for (const char* name : {"nonce", "mac"}) {
    if (auto it = fields.find(name); it != fields.end()) message.metadata[name] = it->second;
  }
  message.metadata.emplace(kMetaSenderUserId, from->second);
  return message;
}

namespace {

// What the listener's requests share: the adapter's credentials, the gateway ID's private key,
// the message ids already accepted and the senders' public keys fetched so far.
struct ThreemaInbound {
  std::string id;
  extensions::SecretText secret;
  std::string api_base;
  std::chrono::milliseconds timeout;
  std::optional<extensions::SecretText> private_key;  // 32 bytes
  ReplayWindow accepted{kThreemaMaxAge};
  // Guards public_keys alone.
  std::mutex keys_mutex;
  // The transparent comparator allows lookups without building a std::string.
  std::map<std::string, std::string, std::less<>> public_keys;
};

// On reaching this many keys the whole map is emptied, so memory stays bounded and later senders
// are fetched again.
constexpr std::size_t kKeptPublicKeys = 1024;

// A Threema ID: eight characters of upper-case letters, digits and "*".
bool threema_id_shape(std::string_view id) {
  return id.size() == 8 && std::ranges::all_of(id, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*';
         });
}

// The sender's public key from the gateway's directory, fetched once per sender.
std::optional<std::string> sender_public_key(ThreemaInbound& inbound, const std::string& from) {
  // The ID is put into the URL path unescaped, so its shape is checked before anything else.
  if (!threema_id_shape(from)) return std::nullopt;
  {
    // The lock ends with this block and is not held during the HTTP request, so a slow lookup does
    // not hold up other senders. Two requests may then fetch the same key at once; the later
    // emplace leaves the stored one in place.
    std::lock_guard lock(inbound.keys_mutex);
    if (auto known = inbound.public_keys.find(from); known != inbound.public_keys.end()) {
      return known->second;
    }
  }
  base::HttpRequest lookup;
  lookup.url = inbound.api_base + "/pubkeys/" + from + "?from=" + inbound.id +
               "&secret=" + form_component(inbound.secret.view());
  lookup.timeout = inbound.timeout;
  lookup.max_body_bytes = 4096;
  // Copied because lookup is moved into the request, while the error text still needs the URL to
  // be cut out.
  std::string url = lookup.url;
  auto response = base::http_request(std::move(lookup));
  // A failure is not remembered, so the sender's next message tries the lookup again.
  if (!response || response->status < 200 || response->status > 299) {
    logger().warn("Threema: public key of " + from + " not found: " +
                  (response ? status_with_reason(response->status)
                            : request_error(response.error(), url, inbound.secret.view())));
    return std::nullopt;
  }
  // The body is the key in hexadecimal, 64 digits for 32 bytes, with white space around it
  // allowed.
  auto key = hex_bytes(text::trim_white_space(response->body));
  if (!key || key->size() != 32) return std::nullopt;
  std::lock_guard lock(inbound.keys_mutex);
  if (inbound.public_keys.size() >= kKeptPublicKeys) inbound.public_keys.clear();
  inbound.public_keys.emplace(from, *key);
  return key;
}

// A callback the MAC vouches for is still refused when its date is stale (or far ahead) or its
// message id was accepted before: the MAC is valid for ever, so a captured one could be sent
// again.
bool first_fresh_delivery(const ThreemaFields& fields, ReplayWindow& accepted) {
  auto date = fields.find("date");
  auto id = fields.find("messageId");
  // The date is in seconds, while the clock and the window count milliseconds.
  const std::int64_t seconds = date == fields.end() ? -1 : parse_i64(date->second).value_or(-1);
  const std::int64_t now = base::now_unix_millis();
  constexpr std::int64_t kMaxAgeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kThreemaMaxAge).count();
  // The largest value that can be multiplied by 1000 without overflow. The test below relies on
  // its order: the range is checked before the product is formed.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1000;
  // A missing or unreadable date reads as -1, which no fresh callback carries.
  if (seconds < 0 || seconds > kMaxSeconds || std::llabs(seconds * 1000 - now) > kMaxAgeMs) {
    logger().warn("Threema: stale callback refused");
    return false;
  }
  // Without an id a repeat could not be recognised.
  if (id == fields.end() || id->second.empty()) return false;
  // Call this only for callbacks whose MAC has been verified, so that forged requests cannot use
  // up ids or room in the window.
  switch (accepted.admit(id->second, seconds * 1000, now)) {
    case ReplayWindow::Admission::Fresh:
      return true;
    case ReplayWindow::Admission::Seen:
      logger().warn("Threema: repeated callback refused");
      return false;
    case ReplayWindow::Admission::Full:
      logger().warn("Threema: too many callbacks within the window; this one is refused");
      return false;
  }
  return false;
}

}  // namespace

// Stores the settings only; no request is made and no port opened before start.
ThreemaAdapter::ThreemaAdapter(std::string threema_id, extensions::SecretText secret,
                               std::uint16_t webhook_port, ThreemaSettings settings)
    : threema_id_(std::move(threema_id)),
      secret_(std::move(secret)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {}

ThreemaAdapter::~ThreemaAdapter() {
  // The stop must be requested before the tasks are joined, or the join would wait on a listener
  // that is still serving. The task never takes tasks_mutex_, so joining under the lock cannot
  // deadlock.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

// Checks the private key, then the credentials, then binds the port. The first two failures are
// returned as errors; a failed bind gives an already closed stream instead, so sending remains
// usable.
ChannelResult<SharedMessageStream> ThreemaAdapter::start() {
  // Shared, since the box opener and the listener task go on using it after start returns.
  auto inbound = std::make_shared<ThreemaInbound>();
  inbound->id = threema_id_;
  inbound->secret = secret_;
  inbound->api_base = settings_.api_base;
  inbound->timeout = settings_.request_timeout;
  // An absent key and an empty one mean the same: the adapter starts but cannot read messages.
  if (settings_.private_key && !settings_.private_key->view().empty()) {
    std::string_view hex = text::trim_white_space(settings_.private_key->view());
    if (hex.starts_with("private:")) hex.remove_prefix(8);
    auto key = hex_bytes(hex);
    if (!key || key->size() != 32) {
      return std::unexpected(
          ChannelError::config("Threema: the private key is not 64 hexadecimal digits"));
    }
    inbound->private_key.emplace(std::move(*key));
  }
  base::HttpRequest check;
  check.url = settings_.api_base + "/credits?from=" + threema_id_ + "&secret=" + secret_.view();
  check.timeout = settings_.request_timeout;
  check.max_body_bytes = 4096;
  std::string url = check.url;
  auto response = base::http_request(std::move(check));
  if (!response)
    return std::unexpected(
        ChannelError::connect(request_error(response.error(), url, secret_.view())));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ChannelError::peer("Threema Gateway authentication failed"));
  }
  std::uint64_t credits = 0;
  std::string_view count = text::trim_white_space(response->body);
  // One leading plus is accepted, so "+12" counts as 12, while "+-5" and unreadable text leave 0.
  // The number is used for the log alone and does not affect the start.
  if (count.starts_with('+')) count.remove_prefix(1);
  if (auto parsed = parse_i64(count);
      parsed && *parsed >= 0 && !count.empty() && count.front() != '-' && count.front() != '+') {
    credits = static_cast<std::uint64_t>(*parsed);
  }
  logger().info("Threema Gateway adapter authenticated (ID: " + threema_id_ +
                ", credits: " + std::to_string(credits) + ")");
  if (!inbound->private_key) {
    logger().warn(
        "Threema: no private key of the gateway ID (private_key_env): incoming messages cannot "
        "be read and are not delivered; replies still go out");
  }
  auto messages = std::make_shared<MessageStream>(kMessageStreamCapacity);
  InboundLimits limits;
  limits.max_body_bytes = kThreemaMaxBody;
  auto listener = InboundHttpServer::bind(settings_.listen_host, webhook_port_, limits);
  if (!listener) {
    logger().warn("Threema: failed to bind webhook on port " + std::to_string(webhook_port_) +
                  ": " + listener.error().text());
    messages->close();
    return messages;
  }
  logger().info("Threema webhook listener bound on " + settings_.listen_host + ":" +
                std::to_string((*listener)->port()));
  // Left empty without a private key, which parse_threema_webhook tests for.
  ThreemaBoxOpener open_box;
  if (inbound->private_key) {
    open_box = [inbound](const std::string& from, std::string_view nonce,
                         std::string_view box) -> std::optional<std::string> {
      auto key = sender_public_key(*inbound, from);
      if (!key) return std::nullopt;
      return open_nacl_box(box, nonce, *key, inbound->private_key->view());
    };
  }
  std::lock_guard lock(tasks_mutex_);
  // The task owns or shares all it uses and does not capture the adapter itself. The stop token
  // links it to stop and the destructor.
  tasks_.emplace_back([server = std::shared_ptr<InboundHttpServer>(std::move(*listener)), inbound,
                       open_box, messages, stop = shutdown_.get_token()] {
    server->serve(
        [&](InboundRequest& request) {
          // The gateway is answered with a status and an empty body: no content type.
          if (request.method != "POST") return InboundResponse{405, "", ""};
          auto fields = threema_fields(request.body, request.header("content-type").value_or(""));
          auto message =
              parse_threema_webhook(fields, inbound->id, inbound->secret.view(), open_box);
          // The order matters: the message id is admitted only after the MAC has matched and the
          // box has opened. A callback that could not be read, for instance after a failed key
          // lookup, therefore does not use up its id and can be delivered again.
          if (message && first_fresh_delivery(fields, inbound->accepted)) {
            // Fails only on a stop or a closed stream, when the message is no longer wanted.
            (void)messages->send(std::move(*message), base::kWaitForever, stop);
          }
          // Refused callbacks get the same 200 as delivered ones, so the answer does not tell
          // which check failed.
          return InboundResponse{200, "", ""};
        },
        stop);
    logger().info("Threema adapter shutting down");
    logger().info("Threema webhook loop stopped");
    // Closed after serve has returned, to tell the reader that the listener has ended.
    messages->close();
  });
  return messages;
}

// Sends the parts one after another and stops at the first failure. Earlier parts have gone out by
// then, so repeating the whole call would send them twice.
AdapterResult ThreemaAdapter::send_text(std::string_view recipient, std::string_view text) {
  for (auto part : split_message(text, kThreemaSplitLimit)) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = settings_.api_base + "/send_simple";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Each value is encoded, so that "&" or "=" in the text cannot start a new field.
    request.body = "from=" + form_component(threema_id_) + "&to=" + form_component(recipient) +
                   "&secret=" + form_component(secret_.view()) + "&text=" + form_component(part);
    request.timeout = settings_.request_timeout;
    request.max_body_bytes = 64 * 1024;
    std::string url = request.url;
    auto response = base::http_request(std::move(request));
    if (!response)
      return std::unexpected(
          ChannelError::connect(request_error(response.error(), url, secret_.view())));
    if (response->status < 200 || response->status > 299) {
      // The peer's answer is quoted in the error, so the secret is masked in case the body repeats
      // it.
      return std::unexpected(ChannelError::peer("Threema API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, secret_.view())));
    }
  }
  return {};
}

AdapterResult ThreemaAdapter::send(const ChannelUser& user, ChannelContent content) {
  // get_if gives null for any other kind of content, and the recipient then gets the placeholder
  // text.
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return send_text(user.platform_id, text ? std::string_view(text->text) : kUnsupported);
}

// Only signals the listener and returns at once; the tasks are joined in the destructor.
AdapterResult ThreemaAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
