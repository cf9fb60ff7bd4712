// The Nextcloud Talk adapter: the credential check, the chat poll of its rooms and the posts of
// replies, all through the OCS API.
#include "velmiros/channels/nextcloud/nextcloud_adapter.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

// Polls Nextcloud Talk rooms on a background thread and posts replies on the caller's thread.
// start checks the token, learns the account's own id and launches the thread, which settles the
// room list and then asks the rooms in turn for messages newer than their saved marks. Parsed
// messages go into the stream that start returned, and the thread closes it when polling ends.
// Sending shares the server address, token and settings with polling but none of its progress.
constexpr std::string_view kLogTarget = "velmiros_channels::nextcloud";

const base::Logger& logger() {
  static const base::Logger log{std::string(kLogTarget)};
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
constexpr long kNotModified = 304;

std::vector<base::HttpHeader> ocs_headers(const extensions::SecretText& token) {
  return {{"Authorization", "Bearer " + token.view()},
          {"OCS-APIRequest", "true"},
          {"Accept", "application/json"}};
}

// OCS replies wrap their payload as {"ocs": {"data": ...}}. The result can be null, which the
// callers that loop over it test first.
const nlohmann::json* ocs_data(const nlohmann::json& reply) {
  return json_member(json_member(reply, "ocs"), "data");
}

// Whether the message names the account: a user mention of its id among the message's
// parameters, or "@id" in the text.
bool mentions_account(const nlohmann::json& object, const std::string& text,
                      const std::string& own_user_id) {
  if (const nlohmann::json* parameters = json_member(object, "messageParameters");
      parameters && parameters->is_object()) {
    for (const auto& [_, parameter] : parameters->items()) {
      // Type and id must both match, so a parameter of another type with the same id is no
      // mention. A field that cannot be read as text compares unequal.
      if (json_text(json_member(parameter, "type")) == "user" &&
          json_text(json_member(parameter, "id")) == own_user_id) {
        return true;
      }
    }
  }
  return text.find("@" + own_user_id) != std::string::npos;
}

// The polling thread works on its own copy of these values and does not reach back into the
// adapter. The marks and the message stream are the shared parts.
struct NextcloudTask {
  std::string server_url;
  extensions::SecretText token;
  std::vector<std::string> rooms;
  std::string own_user_id;
  NextcloudSettings settings;
  std::shared_ptr<SavedMarks> marks;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

enum class PollEnd { Done, StreamGone };

class NextcloudPoll {
 public:
  explicit NextcloudPoll(NextcloudTask& task) : task_(task), backoff_(task.settings.backoff_unit) {}

  void run() {
    if (!choose_rooms()) return;
    while (true) {
      // The pause comes before each round, the first included, and is where a stop ends the loop.
      if (!pause_unless_stopped(task_.settings.poll_interval, task_.shutdown)) {
        logger().info("Nextcloud Talk adapter shutting down");
        break;
      }
      for (const auto& room : task_.rooms) {
        if (poll_room(room) == PollEnd::StreamGone) return;
      }
    }
    logger().info("Nextcloud Talk polling loop stopped");
  }

 private:
  bool choose_rooms() {
    // Configured rooms are used as given; an empty list means asking the server. The answer fills
    // the task's copy, so a later start of an adapter without configured rooms asks again.
    if (task_.rooms.empty()) {
      auto response =
          http_json("GET", task_.server_url + "/ocs/v2.php/apps/spreed/api/v4/room?format=json", "",
                    task_.settings.request_timeout, ocs_headers(task_.token), task_.shutdown);
      if (!response) {
        logger().warn("Nextcloud: failed to list rooms: " +
                      http_error_text(response.error(), task_.token.view()));
        return false;
      }
      nlohmann::json reply = base::parse_json_or_discarded(response->body);
      // A reply without a room array leaves the list empty, and the check below then ends the run.
      if (const nlohmann::json* rooms = ocs_data(reply); rooms && rooms->is_array()) {
        for (const auto& room : *rooms) {
          if (auto token = json_text(json_member(room, "token"))) task_.rooms.push_back(*token);
        }
      }
    }
    if (task_.rooms.empty()) {
      logger().warn("Nextcloud Talk: no rooms to poll");
      return false;
    }
    logger().info("Nextcloud Talk: polling " + std::to_string(task_.rooms.size()) + " room(s)");
    // Seeding comes before the first round because poll_room reads each room's mark.
    for (const auto& room : task_.rooms) task_.marks->seed(room);
    return true;
  }

  // Done covers failed polls too: the round moves on to the next room, and this one is asked again
  // from the same mark in the next round. StreamGone is kept for a stream the bridge has closed.
  PollEnd poll_room(const std::string& room) {
    const std::int64_t mark = task_.marks->mark(room);
    // lookIntoFuture=1 asks for messages after the mark and lets the server hold the request until
    // one arrives, hence a timeout separate from that of ordinary requests. Rooms are asked one
    // after another, so a quiet room can delay the next.
    auto response = http_json(
        "GET",
        task_.server_url + "/ocs/v2.php/apps/spreed/api/v4/room/" + encode_path_segment(room) +
            "/chat?format=json&lookIntoFuture=1&limit=100&lastKnownMessageId=" +
            std::to_string(mark),
        "", task_.settings.poll_timeout, ocs_headers(task_.token), task_.shutdown);
    if (!response) {
      logger().warn("Nextcloud: poll error for room " + room + ": " +
                    http_error_text(response.error(), task_.token.view()));
      // The result of the wait is not needed, because run checks for a stop before its next round.
      backoff_.wait(task_.shutdown);
      return PollEnd::Done;
    }
    // Nothing newer than the mark is a healthy answer with no body to parse.
    if (response->status == kNotModified) {
      backoff_.reset();
      return PollEnd::Done;
    }
    if (!http_success(response->status)) {
      logger().warn("Nextcloud: chat poll returned " + status_with_reason(response->status) +
                    " for room " + room);
      backoff_.wait(task_.shutdown);
      return PollEnd::Done;
    }
    backoff_.reset();
    // An unreadable body is logged without a backoff wait; the mark stays put, so the next round
    // asks for the same messages.
    nlohmann::json reply;
    try {
      reply = base::parse_json_or_throw(response->body);
    } catch (const nlohmann::json::exception& error) {
      logger().warn(std::string("Nextcloud: failed to parse chat response: ") + error.what());
      return PollEnd::Done;
    }
    const nlohmann::json* objects = ocs_data(reply);
    if (!objects || !objects->is_array()) return PollEnd::Done;
    // The maximum is tracked, so the order within the reply does not matter: with mark 120 and
    // passed-on ids 123 and 121, the mark is raised once, to 123.
    std::int64_t highest = mark;
    for (const auto& object : *objects) {
      std::int64_t id = 0;
      auto message = parse_nextcloud_message(object, room, task_.own_user_id, id);
      if (!message) continue;
      if (id > highest) highest = id;
      auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
      // Returning here skips the raise below, so the mark does not move past messages the closed
      // stream refused.
      if (!queued && queued.error() != base::WaitError::stopped) return PollEnd::StreamGone;
    }
    if (highest > mark) task_.marks->raise(room, highest);
    return PollEnd::Done;
  }

  NextcloudTask& task_;
  ReconnectBackoff backoff_;
};

}  // namespace

// Gives nothing for system messages, the account's own messages and those without text. id is
// written after these checks, so it has meaning only when a message is returned.
std::optional<ChannelMessage> parse_nextcloud_message(const nlohmann::json& object,
                                                      const std::string& room,
                                                      const std::string& own_user_id,
                                                      std::int64_t& id) {
  if (json_text(json_member(object, "messageType")).value_or("comment") == "system") {
    return std::nullopt;
  }
  const std::string actor = json_text(json_member(object, "actorId")).value_or("");
  // The account's replies come back through the poll; passing them on would make the bridge answer
  // itself.
  if (actor == own_user_id) return std::nullopt;
  auto text = json_text(json_member(object, "message"));
  if (!text || text->empty()) return std::nullopt;
  id = 0;
  // An id that is missing, not an integer or above INT64_MAX becomes 0. Without the range test,
  // 9223372036854775808 would convert to a negative number; 0 cannot raise a mark that is not
  // negative.
  if (const nlohmann::json* value = json_member(object, "id");
      value && value->is_number_integer() &&
      !(value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)) {
    id = value->get<std::int64_t>();
  }
  ChannelMessage message;
  message.channel = ChannelType::custom_named("nextcloud");
  message.platform_message_id = std::to_string(id);
  message.sender = ChannelUser{
      room, json_text(json_member(object, "actorDisplayName")).value_or("unknown"), std::nullopt};
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = true;
  message.thread_id = json_text(json_member(object, "referenceId"));
  message.metadata["actor_id"] = actor;
  message.metadata["room_token"] = room;
  // The room is where the reply goes; the actor is who the bridge authorises.
  if (!actor.empty()) message.metadata[std::string(kMetaSenderUserId)] = actor;
  // The mention check needs the text intact, so it must come before the move into the content
  // below.
  if (mentions_account(object, *text, own_user_id)) {
    message.metadata[std::string(kMetaWasMentioned)] = true;
  }
  message.content = text->starts_with('/') ? ChannelContent{parse_slash_command(*text)}
                                           : ChannelContent::text(std::move(*text));
  return message;
}

// The marks are built from settings_, so the class must declare settings_ before last_known_ids_.
// Trailing slashes are cut because the request paths begin with one.
NextcloudAdapter::NextcloudAdapter(std::string server_url, extensions::SecretText token,
                                   std::vector<std::string> allowed_rooms,
                                   NextcloudSettings settings)
    : server_url_(without_trailing_slashes(std::move(server_url))),
      token_(std::move(token)),
      allowed_rooms_(std::move(allowed_rooms)),
      settings_(std::move(settings)),
      last_known_ids_(
          std::make_shared<SavedMarks>(settings_.marks_file, "Nextcloud Talk", kLogTarget)) {}

NextcloudAdapter::~NextcloudAdapter() {
  // The stop must be requested before the join, or the join would wait on a loop that has no
  // reason to end.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

// The credential check runs on the caller's thread, so a refused token or unreadable reply is
// returned as an error before any thread exists.
ChannelResult<SharedMessageStream> NextcloudAdapter::start() {
  auto response = http_json("GET", server_url_ + "/ocs/v2.php/cloud/user?format=json", "",
                            settings_.request_timeout, ocs_headers(token_));
  if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
  if (!http_success(response->status))
    return std::unexpected(ChannelError::peer("Nextcloud authentication failed"));
  nlohmann::json me;
  try {
    me = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string own = json_text(json_member(ocs_data(me), "id")).value_or("unknown");
  logger().info("Nextcloud Talk adapter authenticated as " + own);
  NextcloudTask task{server_url_,
                     token_,
                     allowed_rooms_,
                     std::move(own),
                     settings_,
                     last_known_ids_,
                     shutdown_.get_token(),
                     std::make_shared<MessageStream>(kMessageStreamCapacity)};
  // Taken before the task moves into the thread's closure, which leaves task.messages empty here.
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable {
    NextcloudPoll(task).run();
    // Closing after run, whichever way it ended, tells the reader of the stream that nothing more
    // will come.
    task.messages->close();
    task.token.wipe();
  });
  return messages;
}

// Parts are posted in order up to the first failure. If the second of three fails, the first stays
// in the room, the third is not sent and the caller gets the error.
AdapterResult NextcloudAdapter::post_message(const std::string& room, std::string_view text) {
  const std::string url =
      server_url_ + "/ocs/v2.php/apps/spreed/api/v1/chat/" + encode_path_segment(room);
  for (auto chunk : split_message(text, kNextcloudSplitLimit)) {
    auto response = http_json("POST", url, nlohmann::json{{"message", chunk}}.dump(),
                              settings_.request_timeout, ocs_headers(token_));
    if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
    if (!http_success(response->status)) {
      // The server's body goes into the error text, so the token is masked in case the body
      // repeats it.
      return std::unexpected(ChannelError::peer("Nextcloud Talk API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, token_.view())));
    }
  }
  return {};
}

AdapterResult NextcloudAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return post_message(user.platform_id, text ? std::string_view(text->text) : kUnsupported);
}

// Returns without waiting for the thread; the join happens in the destructor.
AdapterResult NextcloudAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
