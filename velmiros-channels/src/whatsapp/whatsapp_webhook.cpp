// The WhatsApp Cloud API webhook: the subscription handshake and the signed notifications,
// read into messages for the bridge.
#include "whatsapp/whatsapp_webhook.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/channels/whatsapp/whatsapp_adapter.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

// Handles both kinds of request to one webhook. A POST is a notification: its signature is checked
// over the raw body, then the JSON is read into messages, then the newest send time and each
// message id go through the route's replay guard, and what remains is queued on the route's
// stream. Other methods are taken as the subscription handshake, which is answered from the query
// string alone. The order matters: nothing in the body is parsed before the signature matches.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::whatsapp");
  return log;
}

// Whether a sender is admitted; a listed number may carry a leading "+" or not.
bool admitted(const std::string& from, const std::vector<std::string>& allowed_users) {
  // An empty list admits every sender.
  if (allowed_users.empty()) return true;
  return std::ranges::any_of(allowed_users, [&](const std::string& entry) {
    std::string_view listed = entry;
    // The "+" is taken off the listed entry alone, so "+15550100" and "15550100" both match a
    // sender given as "15550100".
    if (listed.starts_with('+')) listed.remove_prefix(1);
    return listed == from;
  });
}

// Takes the first contact that has this id and a readable profile name. A matching contact without
// a name does not end the search, and the id itself is the fallback, so the result is empty only
// if the id or the found name is.
std::string contact_name(const json* contacts, const std::string& wa_id) {
  if (contacts && contacts->is_array()) {
    for (const auto& contact : *contacts) {
      if (json_text(json_member(contact, "wa_id")) == wa_id) {
        if (auto name = json_text(json_member(json_member(contact, "profile"), "name"))) {
          return *name;
        }
      }
    }
  }
  return wa_id;
}

// The time a notification's newest message was sent (its `timestamp`: Unix seconds as text).
std::optional<base::TimePoint> newest_message_time(const json& body) {
  std::optional<base::TimePoint> newest;
  const json* entries = json_member(body, "entry");
  if (!entries || !entries->is_array()) return newest;
  for (const auto& entry : *entries) {
    const json* changes = json_member(entry, "changes");
    if (!changes || !changes->is_array()) continue;
    for (const auto& change : *changes) {
      const json* messages = json_member(json_member(change, "value"), "messages");
      if (!messages || !messages->is_array()) continue;
      for (const auto& message : *messages) {
        // A timestamp that is missing or cannot be converted is passed over, so one bad message
        // does not hide the time of the others. Times of 100, 300 and 200 give 300. All messages
        // count here, including those whatsapp_notification_messages leaves out.
        auto seconds = parse_i64(json_text(json_member(message, "timestamp")).value_or(""));
        auto at = seconds ? base::from_unix_seconds(*seconds) : std::nullopt;
        if (at && (!newest || *at > *newest)) newest = at;
      }
    }
  }
  return newest;
}

InboundResponse receive_notification(WhatsAppWebhookRoute& route, const InboundRequest& request) {
  const auto signature = request.header("X-Hub-Signature-256");
  // The HMAC covers the body exactly as received, since JSON that was parsed and written again
  // could differ in bytes. The "sha256=" prefix is part of the compared text, so a header without
  // it is refused.
  const std::string expected =
      "sha256=" + hex_lower(hmac_sha256(route.app_secret.view(), request.body));
  if (!signature || !constant_time_equal(*signature, expected)) {
    logger().warn("WhatsApp: notification refused: missing or invalid signature");
    return plain_answer(401, "Invalid signature");
  }
  auto body = json_request_body(request);
  if (!body) return body.error();
  // Filtering comes before the time check, so a notification whose messages are all for another
  // number, from senders not admitted or not text is answered 200 as well.
  auto messages = whatsapp_notification_messages(*body, route.phone_number_id, route.allowed_users);
  // Status updates carry no message and need no time check.
  if (messages.empty()) return plain_answer(200, "");
  auto sent_at = newest_message_time(*body);
  // One time stands for the whole notification, and having none that can be read counts as being
  // outside the window.
  if (!sent_at || !route.replays.fresh(*sent_at)) {
    logger().warn("WhatsApp: notification refused: message time outside the accepted window");
    return plain_answer(401, "Request timestamp outside the accepted window");
  }
  // Ids are noted only after the time check has passed. A repeated message is skipped alone: the
  // others in the batch still go out, and the answer stays 200.
  for (auto& message : messages) {
    if (!route.replays.first_sight(message.platform_message_id)) {
      logger().warn("WhatsApp: repeated message dropped");
      continue;
    }
    // Fails only when the stream is gone or the adapter stops: the message is no longer wanted.
    (void)route.stream->send(std::move(message), base::kWaitForever, route.stop);
  }
  return plain_answer(200, "");
}

}  // namespace

// Walks entry, changes, value and messages, and a level that is missing or is not an array skips
// that branch alone. It does not check signature or time; receive_notification does so around this
// call.
std::vector<ChannelMessage> whatsapp_notification_messages(
    const json& body, std::string_view phone_number_id,
    const std::vector<std::string>& allowed_users) {
  std::vector<ChannelMessage> out;
  if (json_text(json_member(body, "object")) != "whatsapp_business_account") return out;
  const json* entries = json_member(body, "entry");
  if (!entries || !entries->is_array()) return out;
  for (const auto& entry : *entries) {
    const json* changes = json_member(entry, "changes");
    if (!changes || !changes->is_array()) continue;
    for (const auto& change : *changes) {
      const json* value = json_member(change, "value");
      const auto number = json_text(json_member(json_member(value, "metadata"), "phone_number_id"));
      // An empty phone_number_id accepts all numbers. Otherwise a change that names no number is
      // skipped like one for a different number.
      if (!phone_number_id.empty() && number != phone_number_id) continue;
      const json* messages = json_member(value, "messages");
      if (!messages || !messages->is_array()) continue;
      for (const auto& message : *messages) {
        if (json_text(json_member(message, "type")) != "text") continue;
        auto text = json_text(json_member(json_member(message, "text"), "body"));
        const std::string from = json_text(json_member(message, "from")).value_or("");
        // The empty sender is tested separately because an empty allowed_users would admit it.
        if (!text || text->empty() || from.empty() || !admitted(from, allowed_users)) continue;
        ChannelMessage item;
        item.channel = ChannelType::of(ChannelType::Kind::WhatsApp);
        item.platform_message_id = json_text(json_member(message, "id")).value_or("");
        item.sender.platform_id = from;
        item.sender.display_name = contact_name(json_member(value, "contacts"), from);
        // The slash must be the very first character: "/help" becomes a command, " /help" stays
        // text.
        if (text->starts_with('/')) {
          item.content.value = parse_slash_command(*text);
        } else {
          item.content = ChannelContent::text(std::move(*text));
        }
        // This is the time of reading, not the message's own `timestamp`, which serves the replay
        // window.
        item.timestamp = std::chrono::system_clock::now();
        item.metadata.emplace("phone_number_id", number.value_or(""));
        out.push_back(std::move(item));
      }
    }
  }
  return out;
}

InboundResponse handle_whatsapp_webhook(WhatsAppWebhookRoute& route,
                                        const InboundRequest& request) {
  if (request.method == "POST") return receive_notification(route, request);
  auto query = query_values(request.target);
  if (!query) return plain_answer(400, "Failed to deserialize query string");
  // A missing key reads as an empty string, so the checks below need no separate test for
  // presence.
  auto value = [&](std::string_view key) {
    auto it = query->find(key);
    return it == query->end() ? std::string() : it->second;
  };
  // The configured token must not be empty, because a request without hub.verify_token yields ""
  // and would equal an empty token.
  if (value("hub.mode") == "subscribe" && !route.verify_token.view().empty() &&
      constant_time_equal(value("hub.verify_token"), route.verify_token.view())) {
    logger().info("WhatsApp webhook verified");
    // The platform accepts the subscription when the challenge comes back unchanged as the body.
    return plain_answer(200, value("hub.challenge"));
  }
  logger().warn("WhatsApp webhook verification failed");
  return plain_answer(403, "");
}

}  // namespace velmiros::channels
