// The Matrix adapter: the who-am-I check, the /sync loop with invitations and room messages, and
// the replies and typing notices.
#include "velmiros/channels/matrix/matrix_adapter.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::matrix");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
constexpr std::string_view kClientPath = "/_matrix/client/v3";
// {"room":{"timeline":{"limit":0}}} and the same with 10, written as query text.
constexpr std::string_view kFirstSyncQuery =
    "timeout=0&filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A0%7D%7D%7D";
constexpr std::string_view kLaterSyncQuery =
    "timeout=30000&filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A10%7D%7D%7D";
// The seen-event set is emptied whole once it would hold more ids than this.
constexpr std::size_t kSeenEventsLimit = 500;
constexpr std::size_t kDirectRoomMembers = 2;

bool listed(const std::vector<std::string>& rooms, const std::string& room) {
  return rooms.empty() || std::ranges::find(rooms, room) != rooms.end();
}

// A body that begins with "/": split at runs of white space, the first piece without its leading
// slashes is the name.
ChannelContent matrix_content(const std::string& body) {
  if (!body.starts_with('/')) return ChannelContent::text(body);
  auto pieces = text::split_white_space(body);
  ChannelContent::Command command;
  if (!pieces.empty()) {
    std::string_view head = pieces.front();
    while (head.starts_with('/')) head.remove_prefix(1);
    command.name = std::string(head);
    for (std::size_t i = 1; i < pieces.size(); ++i) command.args.emplace_back(pieces[i]);
  }
  return ChannelContent{std::move(command)};
}

struct MatrixTask {
  std::string homeserver_url;
  extensions::SecretText token;
  std::vector<std::string> allowed_rooms;
  std::string own_user_id;
  bool auto_accept_invites = false;
  MatrixSettings settings;
  std::shared_ptr<TextSlot> since_token;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

enum class CycleEnd { Next, Shutdown, StreamGone };

class MatrixSync {
 public:
  explicit MatrixSync(MatrixTask& task) : task_(task), backoff_(task.settings.backoff_unit) {}

  void run() {
    while (true) {
      CycleEnd end = cycle();
      if (end == CycleEnd::StreamGone) return;
      if (end == CycleEnd::Shutdown) {
        logger().info("Matrix adapter shutting down");
        return;
      }
    }
  }

 private:
  std::vector<base::HttpHeader> auth() const {
    return {{"Authorization", "Bearer " + task_.token.view()}};
  }
  std::string url(std::string_view path) const {
    return task_.homeserver_url + std::string(kClientPath) + std::string(path);
  }

  CycleEnd cycle() {
    if (task_.shutdown.stop_requested()) return CycleEnd::Shutdown;
    std::string target = url("/sync?") + std::string(kLaterSyncQuery);
    if (auto since = task_.since_token->get()) target += "&since=" + encode_path_segment(*since);
    auto response =
        http_json("GET", target, "", task_.settings.sync_timeout, auth(), task_.shutdown);
    if (task_.shutdown.stop_requested()) return CycleEnd::Shutdown;
    if (!response) {
      logger().warn("Matrix sync error: " + http_error_text(response.error(), task_.token.view()));
      backoff_.wait(task_.shutdown);
      return CycleEnd::Next;
    }
    if (!http_success(response->status)) {
      logger().warn("Matrix sync returned " + status_with_reason(response->status));
      backoff_.wait(task_.shutdown);
      return CycleEnd::Next;
    }
    backoff_.reset();
    nlohmann::json reply;
    try {
      reply = base::parse_json_or_throw(response->body);
    } catch (const nlohmann::json::exception& error) {
      logger().warn(std::string("Matrix sync parse error: ") + error.what());
      return CycleEnd::Next;
    }
    // Stored before any event is handled, so a restart of the loop does not see them again.
    if (auto next = json_text(json_member(reply, "next_batch"))) task_.since_token->set(*next);
    const nlohmann::json* rooms = json_member(reply, "rooms");
    if (task_.auto_accept_invites) accept_invites(json_member(rooms, "invite"));
    return handle_joined(json_member(rooms, "join"));
  }

  void accept_invites(const nlohmann::json* invites) {
    if (!invites || !invites->is_object()) return;
    for (const auto& [room, _] : invites->items()) {
      if (!listed(task_.allowed_rooms, room)) {
        logger().debug("Matrix: ignoring invite to " + room + " (not in allowed_rooms)");
        continue;
      }
      auto response = http_json("POST", url("/rooms/" + encode_path_segment(room) + "/join"), "{}",
                                task_.settings.request_timeout, auth(), task_.shutdown);
      if (!response) {
        logger().warn("Matrix: error accepting invite to " + room + ": " +
                      http_error_text(response.error(), task_.token.view()));
      } else if (!http_success(response->status)) {
        logger().warn("Matrix: failed to accept invite to " + room + ": " +
                      status_with_reason(response->status));
      } else {
        logger().info("Matrix: auto-accepted invite to " + room);
      }
    }
  }

  CycleEnd handle_joined(const nlohmann::json* joined) {
    if (!joined || !joined->is_object()) return CycleEnd::Next;
    for (const auto& [room, value] : joined->items()) {
      if (!listed(task_.allowed_rooms, room)) continue;
      const nlohmann::json* events = json_member(json_member(value, "timeline"), "events");
      if (!events || !events->is_array()) continue;
      for (const auto& event : *events) {
        if (handle_event(room, event) == CycleEnd::StreamGone) return CycleEnd::StreamGone;
      }
    }
    return CycleEnd::Next;
  }

  // False when the event was handled before; remembers it otherwise.
  bool first_sight(const std::string& event_id) {
    if (event_id.empty()) return true;
    if (seen_.contains(event_id)) {
      logger().debug("Matrix: skipping duplicate event " + event_id);
      return false;
    }
    seen_.insert(event_id);
    if (seen_.size() > kSeenEventsLimit) seen_.clear();
    return true;
  }

  CycleEnd handle_event(const std::string& room, const nlohmann::json& event) {
    if (json_text(json_member(event, "type")) != "m.room.message") return CycleEnd::Next;
    std::string sender = json_text(json_member(event, "sender")).value_or("");
    if (sender == task_.own_user_id) return CycleEnd::Next;
    std::string event_id = json_text(json_member(event, "event_id")).value_or("");
    if (!first_sight(event_id)) return CycleEnd::Next;
    std::string body = json_text(json_member(json_member(event, "content"), "body")).value_or("");
    if (body.empty()) return CycleEnd::Next;
    auto members = member_count(room);
    const bool direct = members && *members <= kDirectRoomMembers;
    ChannelMessage message;
    message.channel = ChannelType::of(ChannelType::Kind::Matrix);
    message.platform_message_id = event_id;
    message.sender = ChannelUser{room, sender, std::nullopt};
    message.content = matrix_content(body);
    message.timestamp = std::chrono::system_clock::now();
    message.is_group = !direct;
    if (direct || body.find(task_.own_user_id) != std::string::npos) {
      message.metadata[std::string(kMetaWasMentioned)] = true;
    }
    if (direct) message.metadata["is_dm"] = true;
    // The room is where the reply goes; the account that wrote is who the bridge authorises.
    if (!sender.empty()) message.metadata[std::string(kMetaSenderUserId)] = sender;
    auto queued = task_.messages->send(std::move(message), base::kWaitForever, task_.shutdown);
    if (!queued && queued.error() != base::WaitError::stopped) return CycleEnd::StreamGone;
    return CycleEnd::Next;
  }

  std::optional<std::size_t> member_count(const std::string& room) {
    auto response = http_json("GET", url("/rooms/" + encode_path_segment(room) + "/joined_members"),
                              "", task_.settings.request_timeout, auth(), task_.shutdown);
    if (!response || !http_success(response->status)) return std::nullopt;
    nlohmann::json reply = base::parse_json_or_discarded(response->body);
    const nlohmann::json* joined = json_member(reply, "joined");
    if (!joined || !joined->is_object()) return std::nullopt;
    return joined->size();
  }

  MatrixTask& task_;
  ReconnectBackoff backoff_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

MatrixAdapter::MatrixAdapter(std::string homeserver_url, std::string user_id,
                             extensions::SecretText access_token,
                             std::vector<std::string> allowed_rooms, bool auto_accept_invites,
                             MatrixSettings settings)
    : homeserver_url_(std::move(homeserver_url)),
      user_id_(std::move(user_id)),
      access_token_(std::move(access_token)),
      allowed_rooms_(std::move(allowed_rooms)),
      auto_accept_invites_(auto_accept_invites),
      settings_(settings) {}

MatrixAdapter::~MatrixAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> MatrixAdapter::start() {
  const std::vector<base::HttpHeader> auth{{"Authorization", "Bearer " + access_token_.view()}};
  const std::string base = homeserver_url_ + std::string(kClientPath);
  auto response = http_json("GET", base + "/account/whoami", "", settings_.request_timeout, auth);
  if (!response) return std::unexpected(http_channel_error(response.error(), access_token_.view()));
  if (!http_success(response->status))
    return std::unexpected(ChannelError::peer("Matrix authentication failed"));
  nlohmann::json me;
  try {
    me = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string own = json_text(json_member(me, "user_id")).value_or("unknown");
  logger().info("Matrix adapter authenticated as " + own);
  if (!since_token_->get()) {
    // A first sync without a timeline only fixes the position, so history is not replayed.
    auto first = http_json("GET", base + "/sync?" + std::string(kFirstSyncQuery), "",
                           settings_.request_timeout, auth);
    if (first && http_success(first->status)) {
      nlohmann::json reply = base::parse_json_or_discarded(first->body);
      if (auto next = json_text(json_member(reply, "next_batch"))) {
        logger().info("Matrix: initial sync complete, skipping old messages");
        since_token_->set(*next);
      }
    }
  }
  MatrixTask task{homeserver_url_,
                  access_token_,
                  allowed_rooms_,
                  std::move(own),
                  auto_accept_invites_,
                  settings_,
                  since_token_,
                  shutdown_.get_token(),
                  std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable {
    MatrixSync(task).run();
    task.messages->close();
    task.token.wipe();
  });
  return messages;
}

AdapterResult MatrixAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  const std::string_view reply = text ? std::string_view(text->text) : kUnsupported;
  const std::string room_url = homeserver_url_ + std::string(kClientPath) + "/rooms/" +
                               encode_path_segment(user.platform_id) + "/send/m.room.message/";
  for (auto chunk : split_message(reply, kMatrixSplitLimit)) {
    auto response =
        http_json("PUT", room_url + base::to_string(base::new_uuid_v4()),
                  nlohmann::json{{"body", chunk}, {"msgtype", "m.text"}}.dump(),
                  settings_.request_timeout, {{"Authorization", "Bearer " + access_token_.view()}});
    if (!response)
      return std::unexpected(http_channel_error(response.error(), access_token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Matrix API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, access_token_.view())));
    }
  }
  return {};
}

AdapterResult MatrixAdapter::send_typing(const ChannelUser& user) {
  // A typing notice that does not arrive changes nothing for the reply.
  (void)http_json("PUT",
                  homeserver_url_ + std::string(kClientPath) + "/rooms/" +
                      encode_path_segment(user.platform_id) + "/typing/" +
                      encode_path_segment(user_id_),
                  nlohmann::json{{"timeout", 5000}, {"typing", true}}.dump(),
                  settings_.request_timeout, {{"Authorization", "Bearer " + access_token_.view()}});
  return {};
}

AdapterResult MatrixAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
