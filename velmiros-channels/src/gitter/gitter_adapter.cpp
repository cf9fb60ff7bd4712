// The Gitter adapter's start, replies and stop, and the reading of one stream line.
#include "velmiros/channels/gitter/gitter_adapter.hpp"

#include <nlohmann/json.hpp>

#include "gitter/gitter_stream.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::gitter");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";

}  // namespace

std::optional<GitterLine> parse_gitter_message(std::string_view line) {
  nlohmann::json value = base::parse_json_or_discarded(line);
  if (!value.is_object()) return std::nullopt;
  auto id = json_text(json_member(value, "id"));
  auto text = json_text(json_member(value, "text"));
  const nlohmann::json* from = json_member(value, "fromUser");
  auto username = json_text(json_member(from, "username"));
  if (!id || !text || !username || text->empty()) return std::nullopt;
  auto display = json_text(json_member(from, "displayName"));
  return GitterLine{std::move(*id), std::move(*text), *username, display.value_or(*username)};
}

GitterAdapter::GitterAdapter(extensions::SecretText token, std::string room_id,
                             GitterSettings settings)
    : token_(std::move(token)), room_id_(std::move(room_id)), settings_(std::move(settings)) {}

GitterAdapter::~GitterAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<std::string> GitterAdapter::fetch_room_name() const {
  auto response =
      http_json("GET", settings_.api_base + "/rooms/" + encode_path_segment(room_id_), "",
                settings_.request_timeout, {{"Authorization", "Bearer " + token_.view()}});
  if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("HTTP " + status_with_reason(response->status)));
  }
  nlohmann::json body = base::parse_json_or_discarded(response->body);
  if (body.is_discarded())
    return std::unexpected(ChannelError::malformed("room answer is not JSON"));
  return json_text(json_member(body, "name")).value_or("unknown-room");
}

ChannelResult<SharedMessageStream> GitterAdapter::start() {
  auto response = http_json("GET", settings_.api_base + "/user", "", settings_.request_timeout,
                            {{"Authorization", "Bearer " + token_.view()}});
  if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("Gitter auth failed (HTTP " +
                                              status_with_reason(response->status) + ")"));
  }
  nlohmann::json users;
  try {
    users = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string username = "unknown";
  if (users.is_array() && !users.empty()) {
    if (auto name = json_text(json_member(users.front(), "username"))) username = *name;
  }
  auto room = fetch_room_name();
  logger().info("Gitter adapter authenticated as " + username + " in room " +
                room.value_or(std::string()));
  GitterStreamTask task{room_id_,
                        token_,
                        username,
                        settings_,
                        shutdown_.get_token(),
                        std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_gitter_stream(std::move(task)); });
  return messages;
}

AdapterResult GitterAdapter::send(const ChannelUser& /*user*/, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  std::string_view body = text ? std::string_view(text->text) : kUnsupported;
  const std::string url =
      settings_.api_base + "/rooms/" + encode_path_segment(room_id_) + "/chatMessages";
  for (auto chunk : split_message(body, kGitterSplitLimit)) {
    auto response =
        http_json("POST", url, nlohmann::json{{"text", chunk}}.dump(), settings_.request_timeout,
                  {{"Authorization", "Bearer " + token_.view()}});
    if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Gitter API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, token_.view())));
    }
  }
  return {};
}

AdapterResult GitterAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
