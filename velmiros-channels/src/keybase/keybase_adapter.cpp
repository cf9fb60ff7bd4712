// The Keybase adapter: the poll of the local chat API's conversations and the replies.
#include "velmiros/channels/keybase/keybase_adapter.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

constexpr std::string_view kLogTarget = "velmiros_channels::keybase";

const base::Logger& logger() {
  static const base::Logger log{std::string(kLogTarget)};
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
constexpr std::string_view kDefaultTopic = "general";
constexpr std::string_view kTeam = "team";
// The members type of a direct conversation named by its members ("alice,bob").
constexpr std::string_view kDirect = "impteamnative";
constexpr int kReadCount = 20;

std::string api_request(std::string_view method, nlohmann::json options) {
  return nlohmann::json{{"method", method}, {"params", {{"options", std::move(options)}}}}.dump();
}

// A JSON integer that fits a signed 64-bit value.
std::int64_t json_i64_or_zero(const nlohmann::json* value) {
  if (!value || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) return 0;
  return value->get<std::int64_t>();
}

struct KeybaseTask {
  std::vector<std::string> allowed_teams;
  std::string username;
  KeybaseSettings settings;
  std::shared_ptr<SavedMarks> marks;
  std::shared_ptr<KeybaseConversationKinds> kinds;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

enum class PollEnd { Done, StreamGone };

class KeybasePoll {
 public:
  explicit KeybasePoll(KeybaseTask& task) : task_(task), backoff_(task.settings.backoff_unit) {}

  void run() {
    while (true) {
      if (!pause_unless_stopped(task_.settings.poll_interval, task_.shutdown)) {
        logger().info("Keybase adapter shutting down");
        break;
      }
      auto listed = post(api_request("list", nlohmann::json::object()));
      if (!listed) {
        logger().warn("Keybase: failed to list conversations: " + listed.error().message);
        backoff_.wait(task_.shutdown);
        continue;
      }
      backoff_.reset();
      nlohmann::json reply = base::parse_json_or_discarded(listed->body);
      const nlohmann::json* conversations =
          json_member(json_member(reply, "result"), "conversations");
      if (!conversations || !conversations->is_array()) continue;
      for (const auto& conversation : *conversations) {
        if (poll_conversation(conversation) == PollEnd::StreamGone) return;
      }
    }
    logger().info("Keybase polling loop stopped");
  }

 private:
  std::expected<base::HttpResponse, base::HttpError> post(std::string body) {
    return http_json("POST", task_.settings.api_url, std::move(body),
                     task_.settings.request_timeout, {}, task_.shutdown);
  }

  PollEnd poll_conversation(const nlohmann::json& conversation) {
    const nlohmann::json* channel = json_member(conversation, "channel");
    const std::string members_type = json_text(json_member(channel, "members_type")).value_or("");
    const std::string name = json_text(json_member(channel, "name")).value_or("");
    const std::string topic =
        json_text(json_member(channel, "topic_name")).value_or(std::string(kDefaultTopic));
    const bool team = members_type == kTeam;
    if (team && !task_.allowed_teams.empty() &&
        std::ranges::find(task_.allowed_teams, name) == task_.allowed_teams.end()) {
      return PollEnd::Done;
    }
    const std::string key = name + ":" + topic;
    task_.kinds->set(key, members_type);
    auto read = post(api_request("read", {{"channel", channel ? *channel : nlohmann::json()},
                                          {"pagination", {{"num", kReadCount}}}}));
    if (!read) {
      logger().warn("Keybase: read error for " + key + ": " + read.error().message);
      return PollEnd::Done;
    }
    nlohmann::json reply = base::parse_json_or_discarded(read->body);
    const nlohmann::json* messages = json_member(json_member(reply, "result"), "messages");
    if (!messages || !messages->is_array()) return PollEnd::Done;
    const std::int64_t last = task_.marks->mark(key);
    std::int64_t newest = last;
    for (const auto& entry : *messages) {
      const nlohmann::json* msg = json_member(entry, "msg");
      const std::int64_t id = json_i64_or_zero(json_member(msg, "id"));
      if (id <= last) continue;
      const nlohmann::json* sender = json_member(msg, "sender");
      const std::string from = json_text(json_member(sender, "username")).value_or("");
      if (from == task_.username) continue;
      const nlohmann::json* content = json_member(msg, "content");
      if (json_text(json_member(content, "type")) != "text") continue;
      std::string body = json_text(json_member(json_member(content, "text"), "body")).value_or("");
      if (body.empty()) continue;
      if (id > newest) newest = id;
      ChannelMessage message;
      message.channel = ChannelType::custom_named("keybase");
      message.platform_message_id = std::to_string(id);
      message.sender = ChannelUser{key, from, std::nullopt};
      message.timestamp = std::chrono::system_clock::now();
      message.is_group = team;
      message.metadata["team_name"] = name;
      message.metadata["topic_name"] = topic;
      message.metadata["sender_device"] =
          json_text(json_member(sender, "device_name")).value_or("");
      // The conversation is where the reply goes; the person who wrote is who the bridge
      // authorises.
      if (!from.empty()) message.metadata[std::string(kMetaSenderUserId)] = from;
      if (team && body.find("@" + task_.username) != std::string::npos) {
        message.metadata[std::string(kMetaWasMentioned)] = true;
      }
      message.content = body.starts_with('/') ? ChannelContent{parse_slash_command(body)}
                                              : ChannelContent::text(std::move(body));
      auto queued = task_.messages->send(std::move(message), base::kWaitForever, task_.shutdown);
      if (!queued && queued.error() != base::WaitError::stopped) return PollEnd::StreamGone;
    }
    if (newest > last) task_.marks->raise(key, newest);
    return PollEnd::Done;
  }

  KeybaseTask& task_;
  ReconnectBackoff backoff_;
};

}  // namespace

bool keybase_api_is_local(std::string_view url) {
  // Read by hand: the host must be exactly what the connection goes to, and a URL parser that
  // takes the leading address of "127.0.0.1.example.com" would let a name that resolves
  // elsewhere pass.
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else {
    return false;
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty() && (!port.starts_with(':') ||
                        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
    return false;
  }
  if (host == "localhost" || host == "::1") return true;
  // A dotted IPv4 address in 127.0.0.0/8: four decimal parts of at most 255, the first 127.
  int parts = 0;
  for (std::size_t at = 0; at <= host.size();) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view piece = host.substr(at, dot - at);
    if (piece.empty() || piece.size() > 3 ||
        piece.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const std::int64_t value = parse_i64(piece).value_or(256);
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

std::optional<std::string> KeybaseConversationKinds::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = kinds_.find(key);
  if (it == kinds_.end()) return std::nullopt;
  return it->second;
}

void KeybaseConversationKinds::set(const std::string& key, const std::string& members_type) {
  std::unique_lock lock(mutex_);
  kinds_[key] = members_type;
}

std::string keybase_send_request(const std::string& key,
                                 const std::optional<std::string>& members_type,
                                 std::string_view body) {
  const std::size_t colon = key.find(':');
  const std::string name = key.substr(0, colon);
  const std::string topic =
      colon == std::string::npos ? std::string(kDefaultTopic) : key.substr(colon + 1);
  // A direct conversation is named by its members, which a team name cannot hold; it has no
  // topics, and sending it as a team message would address a team of that name instead.
  const bool direct = members_type ? *members_type != kTeam : name.find(',') != std::string::npos;
  nlohmann::json channel{{"members_type", kTeam}, {"name", name}, {"topic_name", topic}};
  if (direct) {
    channel = {{"members_type", members_type.value_or(std::string(kDirect))}, {"name", name}};
  }
  return api_request("send", {{"channel", channel}, {"message", {{"body", body}}}});
}

KeybaseAdapter::KeybaseAdapter(std::string username, extensions::SecretText paperkey,
                               std::vector<std::string> allowed_teams, KeybaseSettings settings)
    : username_(std::move(username)),
      paperkey_(std::move(paperkey)),
      allowed_teams_(std::move(allowed_teams)),
      settings_(std::move(settings)),
      last_message_ids_(std::make_shared<SavedMarks>(settings_.marks_file, "Keybase", kLogTarget)) {
}

KeybaseAdapter::~KeybaseAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> KeybaseAdapter::start() {
  // The chat API takes no credential: whoever answers at the address reads and writes the
  // account's chats, so only the service on this machine is ever asked.
  if (!keybase_api_is_local(settings_.api_url)) {
    return std::unexpected(
        ChannelError::config("Keybase chat API must be on this machine, not " + settings_.api_url));
  }
  logger().info("Keybase adapter starting for user " + username_);
  KeybaseTask task{allowed_teams_,
                   username_,
                   settings_,
                   last_message_ids_,
                   kinds_,
                   shutdown_.get_token(),
                   std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable {
    KeybasePoll(task).run();
    task.messages->close();
  });
  return messages;
}

AdapterResult KeybaseAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  const std::string_view reply = text ? std::string_view(text->text) : kUnsupported;
  const auto kind = kinds_->get(user.platform_id);
  for (auto chunk : split_message(reply, kKeybaseSplitLimit)) {
    auto response =
        http_json("POST", settings_.api_url, keybase_send_request(user.platform_id, kind, chunk),
                  settings_.request_timeout);
    if (!response) return std::unexpected(http_channel_error(response.error(), {}));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer(
          "Keybase API error " + status_with_reason(response->status) + ": " + response->body));
    }
  }
  return {};
}

AdapterResult KeybaseAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
