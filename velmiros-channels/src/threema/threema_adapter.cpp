// The Threema adapter: the credential check, the webhook listener and its callbacks, and the
// simple send of replies.
#include "velmiros/channels/threema/threema_adapter.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/inbound_http.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/replace.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/secrets_catalog_query.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::threema");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";

std::string form_component(std::string_view text) {
  std::string out;
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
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
  return mask_secret(text::replace_all(error.message, url, "<url>"), secret);
}

}  // namespace

ThreemaFields threema_fields(std::string_view body, std::string_view content_type) {
  ThreemaFields fields;
  std::string text = text::is_valid_utf8(body) ? std::string(body) : text::to_valid_utf8(body);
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
  while (!rest.empty()) {
    std::size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    std::size_t equals = pair.find('=');
    std::string name(pair.substr(0, equals));
    std::string value(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    if (!pair.empty()) {
      fields[types::decode_form_component(name)] = types::decode_form_component(value);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return fields;
}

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

std::optional<ChannelMessage> parse_threema_webhook(const ThreemaFields& fields,
                                                    std::string_view own_id,
                                                    std::string_view secret) {
  auto from = fields.find("from");
  if (from == fields.end()) return std::nullopt;
  auto text = fields.find("text");
  if (text == fields.end()) text = fields.find("body");
  if (text == fields.end()) return std::nullopt;
  if (from->second == own_id || text->second.empty()) return std::nullopt;
  // Only the gateway knows the secret: a request without its MAC is anyone's.
  auto mac = fields.find("mac");
  if (mac == fields.end()) return std::nullopt;
  std::string expected = threema_callback_mac(fields, secret);
  std::string given = text::to_ascii_lower(mac->second);
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  ChannelMessage message;
  message.channel = ChannelType::custom_named("threema");
  if (auto id = fields.find("messageId"); id != fields.end())
    message.platform_message_id = id->second;
  message.sender = ChannelUser{from->second, from->second, std::nullopt};
  if (text->second.starts_with('/')) {
    message.content = ChannelContent{parse_slash_command(text->second)};
  } else {
    message.content = ChannelContent::text(text->second);
  }
  message.timestamp = std::chrono::system_clock::now();
  for (const char* name : {"nonce", "mac"}) {
    if (auto it = fields.find(name); it != fields.end()) message.metadata[name] = it->second;
  }
  message.metadata.emplace(kMetaSenderUserId, from->second);
  return message;
}

ThreemaAdapter::ThreemaAdapter(std::string threema_id, extensions::SecretText secret,
                               std::uint16_t webhook_port, ThreemaSettings settings)
    : threema_id_(std::move(threema_id)),
      secret_(std::move(secret)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {}

ThreemaAdapter::~ThreemaAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> ThreemaAdapter::start() {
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
  if (count.starts_with('+')) count.remove_prefix(1);
  if (auto parsed = parse_i64(count);
      parsed && *parsed >= 0 && !count.empty() && count.front() != '-' && count.front() != '+') {
    credits = static_cast<std::uint64_t>(*parsed);
  }
  logger().info("Threema Gateway adapter authenticated (ID: " + threema_id_ +
                ", credits: " + std::to_string(credits) + ")");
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
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([server = std::shared_ptr<InboundHttpServer>(std::move(*listener)),
                       id = threema_id_, secret = secret_, messages, stop = shutdown_.get_token()] {
    server->serve(
        [&](InboundRequest& request) {
          if (request.method != "POST") return InboundResponse{405, "text/plain", ""};
          auto fields = threema_fields(request.body, request.header("content-type").value_or(""));
          if (auto message = parse_threema_webhook(fields, id, secret.view())) {
            // Fails only on a stop or a closed stream, when the message is no longer wanted.
            (void)messages->send(std::move(*message), base::kWaitForever, stop);
          }
          return InboundResponse{200, "text/plain", ""};
        },
        stop);
    logger().info("Threema adapter shutting down");
    logger().info("Threema webhook loop stopped");
    messages->close();
  });
  return messages;
}

AdapterResult ThreemaAdapter::send_text(std::string_view recipient, std::string_view text) {
  for (auto part : split_message(text, kThreemaSplitLimit)) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = settings_.api_base + "/send_simple";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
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
      return std::unexpected(ChannelError::peer("Threema API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, secret_.view())));
    }
  }
  return {};
}

AdapterResult ThreemaAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return send_text(user.platform_id, text ? std::string_view(text->text) : kUnsupported);
}

AdapterResult ThreemaAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
