// The Guilded adapter's start, replies and stop, and the reading of gateway frames.
#include "velmiros/channels/guilded/guilded_adapter.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "guilded/guilded_loop.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::guilded");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
constexpr std::uint64_t kWelcomeOp = 1;

// Whether the message's mention list names the bot.
bool mentions_bot(const nlohmann::json* message, std::string_view bot_id) {
  const nlohmann::json* users = json_member(json_member(message, "mentions"), "users");
  if (!users || !users->is_array()) return false;
  return std::ranges::any_of(*users, [&](const nlohmann::json& user) {
    return json_text(json_member(user, "id")) == std::optional<std::string>(bot_id);
  });
}

}  // namespace

GuildedFrame guilded_frame_of(std::string_view frame, std::string_view bot_id,
                              const std::vector<std::string>& server_ids) {
  nlohmann::json event = base::parse_json_or_discarded(frame);
  if (!event.is_object()) return {};
  if (json_unsigned(json_member(event, "op")) == kWelcomeOp) {
    return {GuildedFrame::Kind::Welcome, std::nullopt};
  }
  if (json_text(json_member(event, "t")).value_or("") != "ChatMessageCreated") return {};
  const nlohmann::json* data = json_member(event, "d");
  const nlohmann::json* message = json_member(data, "message");
  std::string server = json_text(json_member(data, "serverId")).value_or("");
  if (!server_ids.empty() && std::ranges::find(server_ids, server) == server_ids.end()) return {};
  std::string author = json_text(json_member(message, "createdBy")).value_or("");
  if (author == bot_id) return {};
  auto content = json_text(json_member(message, "content"));
  if (!content || content->empty()) return {};
  ChannelMessage out;
  out.channel = ChannelType::custom_named("guilded");
  out.platform_message_id = json_text(json_member(message, "id")).value_or("");
  out.sender =
      ChannelUser{json_text(json_member(message, "channelId")).value_or(""), author, std::nullopt};
  out.content = content->starts_with('/') ? ChannelContent{parse_slash_command(*content)}
                                          : ChannelContent::text(std::move(*content));
  out.timestamp = std::chrono::system_clock::now();
  out.is_group = true;
  out.metadata["server_id"] = server;
  out.metadata["created_by"] = author;
  // The author, not the channel that the reply goes to, is who the bridge authorises.
  out.metadata[std::string(kMetaSenderUserId)] = author;
  if (mentions_bot(message, bot_id)) out.metadata[std::string(kMetaWasMentioned)] = true;
  return {GuildedFrame::Kind::Message, std::move(out)};
}

GuildedAdapter::GuildedAdapter(extensions::SecretText bot_token,
                               std::vector<std::string> server_ids, GuildedSettings settings)
    : bot_token_(std::move(bot_token)),
      server_ids_(std::move(server_ids)),
      settings_(std::move(settings)) {}

GuildedAdapter::~GuildedAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> GuildedAdapter::start() {
  auto response = http_json("GET", settings_.api_base + "/users/@me", "", settings_.request_timeout,
                            {{"Authorization", "Bearer " + bot_token_.view()}});
  if (!response) return std::unexpected(http_channel_error(response.error(), bot_token_.view()));
  if (!http_success(response->status))
    return std::unexpected(ChannelError::peer("Guilded authentication failed"));
  nlohmann::json me;
  try {
    me = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string id = json_text(json_member(json_member(me, "user"), "id")).value_or("unknown");
  logger().info("Guilded adapter authenticated as bot " + id);
  GuildedLoopTask task{
      bot_token_, server_ids_,           id,
      settings_,  shutdown_.get_token(), std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_guilded_loop(std::move(task)); });
  return messages;
}

AdapterResult GuildedAdapter::api_send_message(const std::string& channel_id,
                                               std::string_view text) {
  const std::string url =
      settings_.api_base + "/channels/" + encode_path_segment(channel_id) + "/messages";
  for (auto chunk : split_message(text, kGuildedSplitLimit)) {
    auto response =
        http_json("POST", url, nlohmann::json{{"content", chunk}}.dump(), settings_.request_timeout,
                  {{"Authorization", "Bearer " + bot_token_.view()}});
    if (!response) return std::unexpected(http_channel_error(response.error(), bot_token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Guilded API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, bot_token_.view())));
    }
  }
  return {};
}

AdapterResult GuildedAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return api_send_message(user.platform_id, text ? std::string_view(text->text) : kUnsupported);
}

AdapterResult GuildedAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
