// The Webex adapter's start, replies and stop, and the reading of activities and messages.
#include "velmiros/channels/webex/webex_adapter.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "webex/webex_loop.hpp"

namespace velmiros::channels {
namespace {

// Connects a bot to Webex: start() looks up the bot's own identity and launches a background
// receive loop, and send() posts text back over HTTP. An incoming event frame is first reduced by
// webex_post_of to a message id and room id; the loop then fetches that message, and
// webex_to_channel_message turns it into a channel message. The room id is stored as the sender's
// platform id, which is how a later send() finds the room to answer in. Receive tasks work on
// their own copies of the settings and token, and end through the adapter's shared stop source.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::webex");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";

}  // namespace

// Picks out the frames worth a fetch. The lookups are chained, so a missing level ends as an empty
// string and is dropped by a check here; a frame that is not JSON has no verb and leaves at the
// first one.
std::optional<WebexPost> webex_post_of(std::string_view frame, std::string_view bot_id,
                                       const std::vector<std::string>& allowed_rooms) {
  nlohmann::json event = base::parse_json_or_discarded(frame);
  const nlohmann::json* activity = json_member(json_member(event, "data"), "activity");
  if (json_text(json_member(activity, "verb")).value_or("") != "post") return std::nullopt;
  // The bot's own replies come back as post activities too; without this check it would answer
  // itself in a loop.
  if (json_text(json_member(json_member(activity, "actor"), "id")).value_or("") == bot_id) {
    return std::nullopt;
  }
  auto message_id = json_text(json_member(json_member(activity, "object"), "id")).value_or("");
  if (message_id.empty()) return std::nullopt;
  auto room_id = json_text(json_member(json_member(activity, "target"), "id")).value_or("");
  // An empty list admits every room. With a list set, a post without a target id has an empty room
  // id and is refused unless the list holds an empty entry.
  if (!allowed_rooms.empty() && std::ranges::find(allowed_rooms, room_id) == allowed_rooms.end()) {
    return std::nullopt;
  }
  return WebexPost{std::move(message_id), std::move(room_id)};
}

// Takes the text from the fetched message, since the event gave only ids. A message without text,
// such as one with just a file, yields nothing and is skipped.
std::optional<ChannelMessage> webex_to_channel_message(const nlohmann::json& fetched,
                                                       const WebexPost& post,
                                                       std::string_view bot_id) {
  auto text = json_text(json_member(fetched, "text"));
  if (!text || text->empty()) return std::nullopt;
  std::string email = json_text(json_member(fetched, "personEmail")).value_or("unknown");
  std::string person = json_text(json_member(fetched, "personId")).value_or("");
  std::string room = json_text(json_member(fetched, "roomId")).value_or(post.room_id);
  std::string room_type = json_text(json_member(fetched, "roomType")).value_or("group");
  ChannelMessage message;
  message.channel = ChannelType::custom_named("webex");
  message.platform_message_id = post.message_id;
  // The room goes in as the platform id because send() posts to that id; putting the person here
  // would misdirect replies.
  message.sender = ChannelUser{std::move(room), email, std::nullopt};
  message.content = text->starts_with('/') ? ChannelContent{parse_slash_command(*text)}
                                           : ChannelContent::text(std::move(*text));
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = room_type == "group";
  message.metadata["sender_id"] = person;
  message.metadata[std::string(kMetaSenderEmail)] = email;
  // The sender's own id, not the room that the reply goes to, is who the bridge authorises.
  if (!person.empty()) message.metadata[std::string(kMetaSenderUserId)] = person;
  // In a group room the platform hands a bot only the messages that mention it; the list
  // names it then.
  if (const nlohmann::json* mentioned = json_member(fetched, "mentionedPeople");
      mentioned && mentioned->is_array()) {
    for (const auto& id : *mentioned) {
      if (id.is_string() && id.get_ref<const std::string&>() == bot_id) {
        message.metadata[std::string(kMetaWasMentioned)] = true;
      }
    }
  }
  return message;
}

WebexAdapter::WebexAdapter(extensions::SecretText bot_token, std::vector<std::string> allowed_rooms,
                           WebexSettings settings)
    : bot_token_(std::move(bot_token)),
      allowed_rooms_(std::move(allowed_rooms)),
      settings_(std::move(settings)) {}

WebexAdapter::~WebexAdapter() {
  // The receive threads listen to this stop source, not to the token a jthread carries itself, so
  // the join below would hang on a running loop without this request.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> WebexAdapter::start() {
  // Asks who the token belongs to before any thread exists, so a refused token is reported to the
  // caller of start(). The id found here is what the own-post and mention checks compare with.
  auto response = http_json("GET", settings_.api_base + "/people/me", "", settings_.request_timeout,
                            {{"Authorization", "Bearer " + bot_token_.view()}});
  if (!response) return std::unexpected(http_channel_error(response.error(), bot_token_.view()));
  if (!http_success(response->status))
    return std::unexpected(ChannelError::peer("Webex authentication failed"));
  nlohmann::json me;
  try {
    me = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string id = json_text(json_member(me, "id")).value_or("unknown");
  std::string name = json_text(json_member(me, "displayName")).value_or("VelmirOS Bot");
  bot_id_.set(id);
  logger().info("Webex adapter authenticated as " + name + " (" + id + ")");
  WebexLoopTask task{bot_token_,
                     id,
                     allowed_rooms_,
                     settings_,
                     shutdown_.get_token(),
                     std::make_shared<MessageStream>(kMessageStreamCapacity)};
  // Copied before the task is moved into the thread; afterwards task.messages would be null.
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_webex_loop(std::move(task)); });
  return messages;
}

// Posts the chunks in order and stops at the first failure, so an error can mean that the earlier
// part of the text is already in the room. Error bodies are masked in case they echo the token.
AdapterResult WebexAdapter::api_send_message(const std::string& room_id, std::string_view text) {
  for (auto chunk : split_message(text, kWebexSplitLimit)) {
    auto response =
        http_json("POST", settings_.api_base + "/messages",
                  nlohmann::json{{"roomId", room_id}, {"text", chunk}}.dump(),
                  settings_.request_timeout, {{"Authorization", "Bearer " + bot_token_.view()}});
    if (!response) return std::unexpected(http_channel_error(response.error(), bot_token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Webex API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, bot_token_.view())));
    }
  }
  return {};
}

AdapterResult WebexAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return api_send_message(user.platform_id, text ? std::string_view(text->text) : kUnsupported);
}

// Only signals the loop and returns at once; the joining is left to the destructor.
AdapterResult WebexAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
