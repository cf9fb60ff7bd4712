// The WeCom callback listener: URL verification, signature and time checks, payload
// decryption and the XML reading of notifications.
#include "wecom_callback.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/inbound_http.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/channels/wecom/wecom_adapter.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

// Runs an HTTP listener on one path that answers WeCom's URL check on GET and turns signed,
// encrypted notifications on POST into channel messages. A request passes the path, method and
// query checks, then goes to handle_verification or handle_notification. A notification is read as
// XML, checked for signature, age and replay, decrypted, and read as XML again before its text or
// event reaches the stream. The callback state is shared by the requests and holds the secrets and
// the two sets that catch repeats. encrypt_wecom_payload builds the layout that
// decrypt_wecom_payload takes apart, so the two must change together.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::wecom");
  return log;
}

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;
// Padding fills up to a multiple of 32 bytes, twice the AES block, so a pad length from 17 to 32
// is valid here although plain AES padding stops at 16.
constexpr std::size_t kPadBlock = 32;
constexpr std::size_t kRandomBytes = 16;
// The plaintext starts with 16 random bytes and a 4-byte message length, so the message itself
// begins at offset 20.
constexpr std::size_t kHeaderBytes = kRandomBytes + 4;
constexpr std::string_view kPath = "/wecom/webhook";

InboundResponse text_answer(int status, std::string body) {
  return InboundResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

// Returns -1 for a character that is no hex digit, which form_query takes as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query as form data ("+" is a blank); nothing when an escape is broken. A repeated name
// keeps its first value.
std::optional<std::map<std::string, std::string, std::less<>>> form_query(std::string_view target) {
  std::map<std::string, std::string, std::less<>> out;
  auto mark = target.find('?');
  // A target without a query is not an error: the map is empty, and the handlers then report the
  // parameters they miss.
  if (mark == std::string_view::npos) return out;
  std::string_view query = target.substr(mark + 1);
  auto decode = [](std::string_view text) -> std::optional<std::string> {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        value += ' ';
      } else if (text[i] == '%') {
        // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" is
        // refused before text[i + 2] would read past the end.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2B" gives 2 * 16 + 11 = 43, a literal "+", which is how a Base64 plus sign survives
        // the rule that a bare "+" is a blank.
        value += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        value += text[i];
      }
    }
    return value;
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the pair is looked at, so the loop moves on even when an empty
    // pair is skipped: "a=1&&b" yields a = "1" and b = "".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Name and value are decoded only after the split, so an escaped "&" or "=" stays part of the
    // text. Without "=", eq is npos and the whole pair is the name.
    auto name = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::string> query_value(const std::map<std::string, std::string, std::less<>>& q,
                                       std::string_view name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

// The collected message of libxml2's reader errors.
void keep_reader_error(void* arg, const char* message, xmlParserSeverities,
                       xmlTextReaderLocatorPtr) {
  // The argument is the error string that parse_wecom_xml registers with the reader. Only the
  // first message is kept, and its trailing line breaks are removed so that it fits into a
  // one-line error.
  auto* kept = static_cast<std::string*>(arg);
  if (kept->empty() && message) {
    *kept = message;
    while (!kept->empty() && (kept->back() == '\n' || kept->back() == ' ')) kept->pop_back();
  }
}

}  // namespace

// Sorts the four parts by byte value, joins them without separators and compares the SHA-1 hex
// text with the signature. Parts "tok", "100", "7" and "Abc" are hashed as "1007Abctok". The
// ciphertext must be the Base64 text as received, not its decoded bytes.
bool verify_wecom_signature(std::string_view token, std::string_view timestamp,
                            std::string_view nonce, std::string_view ciphertext,
                            std::string_view signature) {
  std::array<std::string_view, 4> parts{token, timestamp, nonce, ciphertext};
  std::ranges::sort(parts);
  std::string joined;
  for (auto part : parts) joined += part;
  // The comparison takes the same time wherever the texts differ, so response times do not tell
  // how much of a guessed signature was right.
  return constant_time_equal(sha1_hex(joined), signature);
}

// Undoes encrypt_wecom_payload: decodes key and ciphertext, decrypts, strips the padding, then
// uses the length field to cut out the message. What follows the message, the receiver id in that
// layout, is not part of the result. Each failed step returns a crypto error with its own text,
// and no partial message is returned.
std::expected<std::string, ChannelError> decrypt_wecom_payload(std::string_view encoding_aes_key,
                                                               std::string_view ciphertext) {
  auto key = base64_decode_unpadded(encoding_aes_key);
  if (!key) {
    return std::unexpected(
        ChannelError::crypto(std::string("aes key decode error: invalid Base64 text")));
  }
  auto data = base::base64_decode_canonical(ciphertext);
  if (!data) {
    return std::unexpected(
        ChannelError::crypto(std::string("base64 decode error: invalid Base64 text")));
  }
  // 43 unpadded Base64 characters carry 258 bits, enough for exactly 32 bytes. The size must be
  // settled before the next step, which takes the first 16 key bytes as the IV.
  if (key->size() != kKeyBytes) {
    return std::unexpected(ChannelError::crypto("aes key decode error: the key decodes to " +
                                                std::to_string(key->size()) + " bytes, not 32"));
  }
  auto plain = aes_256_cbc_decrypt(*key, std::string_view(*key).substr(0, kIvBytes), *data);
  if (!plain) {
    return std::unexpected(ChannelError::crypto("decrypt error: " + plain.error().message));
  }
  // Must come before the padding is read, because back() on an empty string is undefined.
  if (plain->empty()) {
    return std::unexpected(ChannelError::crypto(std::string("decrypted payload is empty")));
  }
  // Read as unsigned, since a plain char may be negative for bytes above 127 and would slip under
  // the upper bound.
  const auto pad = static_cast<unsigned char>(plain->back());
  // The last test keeps plain->size() - pad from wrapping around in the loop and the resize below.
  if (pad == 0 || pad > kPadBlock || pad > plain->size()) {
    return std::unexpected(
        ChannelError::crypto("invalid WeCom PKCS7 padding length: " + std::to_string(pad)));
  }
  for (std::size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != pad) {
      return std::unexpected(
          ChannelError::crypto(std::string("invalid WeCom PKCS7 padding bytes")));
    }
  }
  plain->resize(plain->size() - pad);
  // Guarantees the 20 header bytes, so the length can be read and the subtraction after it cannot
  // go below zero.
  if (plain->size() < kHeaderBytes) {
    return std::unexpected(ChannelError::crypto(std::string("decrypted payload too short")));
  }
  // The length is stored with its highest byte first: bytes 00 00 01 02 give 1 * 256 + 2 = 258.
  std::uint64_t length = 0;
  for (std::size_t i = kRandomBytes; i < kHeaderBytes; ++i) {
    length = (length << 8) | static_cast<unsigned char>((*plain)[i]);
  }
  // The declared length is checked against what is really there. A larger one is refused, since
  // substr would otherwise quietly return a shortened message.
  if (plain->size() - kHeaderBytes < length) {
    return std::unexpected(
        ChannelError::crypto(std::string("decrypted payload shorter than declared echostr")));
  }
  std::string message = plain->substr(kHeaderBytes, static_cast<std::size_t>(length));
  if (!text::is_valid_utf8(message)) {
    return std::unexpected(
        ChannelError::crypto(std::string("echostr is not valid utf-8: invalid UTF-8 sequence")));
  }
  return message;
}

// Lays out random bytes, length, message and receiver id, pads and encrypts them, and returns
// Base64 text. There is no error value: a failed encryption comes back as an empty string, which
// callers have to test for.
std::string encrypt_wecom_payload(std::string_view encoding_aes_key, std::string_view message,
                                  std::string_view receiver_id) {
  std::string key = base64_decode_unpadded(encoding_aes_key).value_or("");
  std::string plain = base::random_bytes(kRandomBytes);
  // The length field has 32 bits, so the message must be shorter than 4 GiB; a longer one would be
  // written with a truncated length.
  const auto length = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>((length >> shift) & 0xFF);
  plain += message;
  plain += receiver_id;
  // The pad is never zero, because the reader always expects at least one pad byte: 30 bytes get 2
  // more, while 32 bytes get a whole extra block of 32.
  const std::size_t pad = kPadBlock - plain.size() % kPadBlock;
  plain.append(pad, static_cast<char>(pad));
  auto sealed = aes_256_cbc_encrypt(
      key, std::string_view(key).substr(0, std::min(key.size(), kIvBytes)), plain);
  return sealed ? base::base64_encode(*sealed) : std::string();
}

// Collects the direct children of the <xml> root as name and trimmed text: "<xml><A> hi
// </A><B/></xml>" gives A = "hi" and B = "". Text nested deeper is added to the child around it,
// and a repeated child name keeps its last value. Used for both the outer envelope and the
// decrypted notification.
std::expected<WeComFields, ChannelError> parse_wecom_xml(std::string_view text) {
  // Declared before the reader and so destroyed after it, because the reader holds a pointer to
  // this string once the error handler is set.
  std::string error;
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeTextReader);
  if (!reader) {
    return std::unexpected(
        ChannelError::malformed(std::string("invalid xml: the document cannot be read")));
  }
  xmlTextReaderSetErrorHandler(reader.get(), keep_reader_error, &error);
  WeComFields fields;
  bool root_seen = false;
  std::string current;
  std::string value;
  // Stores the child being read and resets both strings. An empty current means that no child is
  // open, so calling it again changes nothing.
  auto finish_child = [&] {
    if (!current.empty()) fields[current] = std::string(text::trim_white_space(value));
    current.clear();
    value.clear();
  };
  int step;
  // The reader returns 1 for each node, 0 at the end of the document and a negative value on an
  // error, which is why step is looked at again after the loop.
  while ((step = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    const int depth = xmlTextReaderDepth(reader.get());
    // Giving up here means that entities declared in such a document never reach a field value.
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
      return std::unexpected(ChannelError::malformed(
          std::string("invalid xml: document type declarations are refused")));
    }
    if (type == XML_READER_TYPE_ELEMENT) {
      const auto* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader.get()));
      std::string element = name ? name : "";
      if (depth == 0) {
        if (element != "xml") {
          return std::unexpected(ChannelError::malformed(std::string("root element is not <xml>")));
        }
        root_seen = true;
      } else if (depth == 1) {
        finish_child();
        current = element;
        // The reader reports no end element for "<B/>", so the empty value has to be stored at
        // once.
        if (xmlTextReaderIsEmptyElement(reader.get())) {
          fields[current] = "";
          current.clear();
        }
      }
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                type == XML_READER_TYPE_WHITESPACE) &&
               depth >= 2 && !current.empty()) {
      // One child may arrive in several nodes: "a<![CDATA[b]]>" comes as two chunks and is joined
      // to "ab". Blanks between the children sit at depth 1 and are left out by the depth test.
      const auto* chunk = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader.get()));
      if (chunk) value += chunk;
    } else if (type == XML_READER_TYPE_END_ELEMENT && depth == 1) {
      finish_child();
    }
  }
  // An error late in the document discards the fields already read, so callers never act on half a
  // notification.
  if (step < 0) {
    return std::unexpected(ChannelError::malformed(
        "invalid xml: " + (error.empty() ? std::string("malformed document") : error)));
  }
  if (!root_seen) {
    return std::unexpected(ChannelError::malformed(std::string("invalid xml: no root element")));
  }
  return fields;
}

namespace {

using Query = std::map<std::string, std::string, std::less<>>;

// Proves to the platform that this endpoint knows the token and the key. The echostr takes the
// ciphertext's place in the signature and is checked as received, before it is decrypted.
InboundResponse handle_verification(const WeComCallbackState& state, const Query& query) {
  auto echostr = query_value(query, "echostr");
  auto signature = query_value(query, "msg_signature");
  auto timestamp = query_value(query, "timestamp");
  auto nonce = query_value(query, "nonce");
  if (!echostr || !signature || !timestamp || !nonce) {
    return text_answer(400, "missing WeCom verification parameters");
  }
  if (!state.token) return text_answer(400, "missing WeCom callback token");
  if (!verify_wecom_signature(state.token->view(), *timestamp, *nonce, *echostr, *signature)) {
    return text_answer(403, "invalid WeCom callback signature");
  }
  // With a key the echostr is ciphertext and the answer must be its plaintext. With a missing or
  // empty key it is sent back unchanged; notifications, in contrast, are refused without a key.
  if (state.encoding_aes_key && !state.encoding_aes_key->view().empty()) {
    auto plain = decrypt_wecom_payload(state.encoding_aes_key->view(), *echostr);
    if (!plain) {
      logger().warn("Failed to decrypt WeCom echostr", {{"error", plain.error().message}});
      return text_answer(400, "invalid WeCom echostr");
    }
    return text_answer(200, std::move(*plain));
  }
  return text_answer(200, *echostr);
}

// Whether a signed timestamp (Unix seconds) lies within the window around now.
bool fresh_timestamp(std::string_view timestamp, std::chrono::seconds window) {
  auto seconds = parse_i64(timestamp);
  if (!seconds) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The bounds are computed from now instead of subtracting the received number, which could
  // overflow for extreme values. With a window of 300 and now = 1000, 700 through 1300 pass, so a
  // sender's clock may also run ahead.
  const std::int64_t limit = window.count();
  return *seconds >= now - limit && *seconds <= now + limit;
}

// The decrypted notification of a POST, or the reason it was refused.
std::expected<WeComFields, std::string> open_notification(WeComCallbackState& state,
                                                          const Query& query,
                                                          std::string_view body) {
  // Only the envelope is read before the signature is verified; decryption and the inner XML wait
  // until signature, time and replay checks have passed.
  auto outer = parse_wecom_xml(body);
  if (!outer) return std::unexpected(outer.error().message);
  auto encrypted = outer->find("Encrypt");
  if (encrypted == outer->end()) return std::unexpected(std::string("missing Encrypt element"));
  if (!state.token) return std::unexpected(std::string("missing WeCom callback token"));
  auto timestamp = query_value(query, "timestamp");
  if (!timestamp) return std::unexpected(std::string("missing timestamp"));
  auto nonce = query_value(query, "nonce");
  if (!nonce) return std::unexpected(std::string("missing nonce"));
  auto signature = query_value(query, "msg_signature");
  if (!signature) return std::unexpected(std::string("missing msg_signature"));
  if (!verify_wecom_signature(state.token->view(), *timestamp, *nonce, encrypted->second,
                              *signature)) {
    return std::unexpected(std::string("invalid WeCom callback signature"));
  }
  // The timestamp is signed: a captured call sent again later is refused by it, and within the
  // window by its signature, which no other notification shares.
  if (!fresh_timestamp(*timestamp, state.replay_window)) {
    return std::unexpected(std::string("timestamp outside the accepted window"));
  }
  // Returns true for a signature already in the set and records a new one in the same step. It
  // comes after the signature and time checks, so forged or outdated calls take no room in the
  // set.
  if (state.signatures.check_and_insert(*signature)) {
    return std::unexpected(std::string("replayed WeCom callback"));
  }
  if (!state.encoding_aes_key || state.encoding_aes_key->view().empty()) {
    return std::unexpected(std::string("missing WeCom encoding_aes_key"));
  }
  auto plain = decrypt_wecom_payload(state.encoding_aes_key->view(), encrypted->second);
  if (!plain) return std::unexpected(plain.error().message);
  auto fields = parse_wecom_xml(*plain);
  if (!fields) return std::unexpected(fields.error().message);
  return std::move(*fields);
}

// The timestamp is the moment of handling, not a time taken from the notification.
ChannelMessage wecom_message(std::string from, std::string text, std::string message_id) {
  ChannelMessage message;
  message.channel = ChannelType::custom_named("wecom");
  message.platform_message_id = std::move(message_id);
  message.sender = ChannelUser{from, from, std::nullopt};
  message.content = ChannelContent::text(std::move(text));
  message.timestamp = std::chrono::system_clock::now();
  return message;
}

InboundResponse handle_notification(WeComCallbackState& state, const Query& query,
                                    std::string_view body, MessageStream& stream,
                                    std::stop_token stop) {
  auto fields = open_notification(state, query, body);
  // The exact reason goes to the log only; the caller gets the same answer for every refusal.
  if (!fields) {
    logger().warn("Failed to parse WeCom callback body", {{"error", fields.error()}});
    return text_answer(400, "invalid WeCom callback body");
  }
  // An absent field reads as an empty string, so the tests below treat missing and empty alike.
  auto field = [&](std::string_view name) {
    auto it = fields->find(name);
    return it == fields->end() ? std::string() : it->second;
  };
  const std::string type = field("MsgType");
  const std::string from = field("FromUserName");
  const std::string event = field("Event");
  logger().info("Received WeCom callback",
                {{"msg_type", type}, {"event", event}, {"from_user", from}});
  std::optional<ChannelMessage> message;
  if (type == "text") {
    std::string content = field("Content");
    std::string id = field("MsgId");
    // A text without an id cannot be recognised as a repeat and is forwarded. The emptiness test
    // comes first so that the empty id never enters the set, where it would block every later text
    // without one.
    const bool repeated = !id.empty() && state.message_ids.check_and_insert(id);
    if (!from.empty() && !content.empty() && !repeated) {
      message = wecom_message(from, std::move(content), std::move(id));
    }
  } else if (type == "event" && (event == "subscribe" || event == "enter_agent") && !from.empty()) {
    // These events reach the stream as a message with empty text and no id; consumers must expect
    // that.
    message = wecom_message(from, "", "");
  }
  // Fails only on a stop or a closed stream, when the message is no longer wanted.
  if (message) (void)stream.send(std::move(*message), base::kWaitForever, stop);
  // Repeats, empty texts and unhandled types are also answered with success, so the platform has
  // no reason to send them again.
  return text_answer(200, "success");
}

}  // namespace

// Blocks its thread for as long as the server runs. It returns no error: a failed bind is logged
// and shows to the reader only as a closed stream.
void run_wecom_callback_server(std::shared_ptr<WeComCallbackState> state,
                               SharedMessageStream stream, WeComListen listen,
                               std::stop_token stop) {
  InboundLimits limits;
  limits.max_body_bytes = listen.max_body_bytes;
  auto server = InboundHttpServer::bind(listen.host, listen.port, limits);
  if (!server) {
    logger().warn("WeCom webhook server error: " + server.error().text());
    stream->close();
    return;
  }
  // Published before serving starts. It is the server's own port, which differs from the requested
  // one when port 0 leaves the choice to the system.
  state->bound_port.store((*server)->port());
  logger().info("WeCom webhook server listening on http://" + listen.host + ":" +
                std::to_string(listen.port));
  (*server)->serve(
      [&](InboundRequest& request) -> InboundResponse {
        if (request.path() != kPath) return text_answer(404, "Not Found");
        if (request.method != "GET" && request.method != "POST") {
          return text_answer(405, "Method Not Allowed");
        }
        auto query = form_query(request.target);
        if (!query) return text_answer(400, "Failed to deserialize query string");
        if (request.method == "GET") return handle_verification(*state, *query);
        // Checked ahead of the XML reading, so a body in another encoding gets its own answer
        // instead of an XML error.
        if (!text::is_valid_utf8(request.body)) {
          return text_answer(400, "Request body didn't contain valid UTF-8");
        }
        return handle_notification(*state, *query, request.body, *stream, stop);
      },
      stop);
  logger().info("WeCom adapter shutting down");
  // Closed only once serve has returned, since the request handler sends into this stream.
  stream->close();
}

}  // namespace velmiros::channels
