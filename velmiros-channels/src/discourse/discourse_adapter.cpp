// The Discourse adapter's start, replies and stop, and the forum requests it shares with its
// receive task.
#include "velmiros/channels/discourse/discourse_adapter.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "discourse/discourse_poll.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::discourse");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
constexpr std::size_t kLatestMaxBytes = 16 << 20;

// An unsigned decimal, an optional leading "+" allowed; nothing for anything else.
std::optional<std::uint64_t> topic_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ChannelResult<nlohmann::json> json_of(const std::string& body) {
  try {
    return base::parse_json_or_throw(body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
}

}  // namespace

std::vector<base::HttpHeader> DiscourseForum::headers() const {
  return {{"Api-Key", api_key.view()}, {"Api-Username", api_username}};
}

ChannelResult<nlohmann::json> DiscourseForum::fetch_latest_posts(std::stop_token stop) const {
  base::HttpRequest request;
  request.url = base_url + "/posts.json";
  request.headers = headers();
  request.timeout = settings.request_timeout;
  request.stop = std::move(stop);
  request.max_body_bytes = kLatestMaxBytes;
  auto response = base::http_request(std::move(request));
  if (!response) return std::unexpected(http_channel_error(response.error(), api_key.view()));
  if (!http_success(response->status)) {
    return std::unexpected(
        ChannelError::peer("Discourse: HTTP " + status_with_reason(response->status)));
  }
  auto answer = json_of(response->body);
  if (!answer) return answer;
  const nlohmann::json* posts = json_member(*answer, "latest_posts");
  return posts && posts->is_array() ? *posts : nlohmann::json::array();
}

DiscourseAdapter::DiscourseAdapter(std::string base_url, extensions::SecretText api_key,
                                   std::string api_username, std::vector<std::string> categories,
                                   DiscourseSettings settings)
    : forum_(std::make_shared<const DiscourseForum>(
          DiscourseForum{without_trailing_slashes(std::move(base_url)), std::move(api_key),
                         std::move(api_username), std::move(settings)})),
      categories_(std::move(categories)) {}

DiscourseAdapter::~DiscourseAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> DiscourseAdapter::start() {
  auto response =
      http_json("GET", forum_->base_url + "/session/current.json", "",
                forum_->settings.request_timeout, forum_->headers(), shutdown_.get_token());
  if (!response)
    return std::unexpected(http_channel_error(response.error(), forum_->api_key.view()));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("Discourse auth failed (HTTP " +
                                              status_with_reason(response->status) + ")"));
  }
  auto current = json_of(response->body);
  if (!current) return std::unexpected(current.error());
  std::string bot = json_text(json_member(json_member(*current, "current_user"), "username"))
                        .value_or(forum_->api_username);
  logger().info("Discourse adapter authenticated as " + bot);
  // The newest post at the start is the mark: what was written before is never delivered.
  if (auto latest = forum_->fetch_latest_posts(shutdown_.get_token()); latest && !latest->empty()) {
    last_post_id_->store(json_unsigned(json_member(latest->front(), "id")).value_or(0));
  }
  DiscoursePollTask task{forum_,        categories_,
                         bot,           shutdown_.get_token(),
                         last_post_id_, std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_discourse_poll(std::move(task)); });
  return messages;
}

AdapterResult DiscourseAdapter::create_post(std::uint64_t topic_id, std::string_view text) {
  for (auto piece : split_message(text, kDiscourseSplitLimit)) {
    nlohmann::json body = {{"topic_id", topic_id}, {"raw", piece}};
    auto response = http_json("POST", forum_->base_url + "/posts.json", body.dump(),
                              forum_->settings.request_timeout, forum_->headers());
    if (!response) {
      return std::unexpected(http_channel_error(response.error(), forum_->api_key.view()));
    }
    if (!http_success(response->status)) {
      return std::unexpected(
          ChannelError::peer("Discourse API error " + status_with_reason(response->status) + ": " +
                             mask_secret(response->body, forum_->api_key.view())));
    }
  }
  return {};
}

AdapterResult DiscourseAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  auto topic = topic_number(user.platform_id);
  if (!topic || *topic == 0) {
    return std::unexpected(
        ChannelError::invalid_input("Discourse: cannot send without topic_id in platform_id"));
  }
  return create_post(*topic, text ? std::string_view(text->text) : kUnsupported);
}

AdapterResult DiscourseAdapter::send_in_thread(const ChannelUser& /*user*/, ChannelContent content,
                                               std::string_view thread_id) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  if (thread_id.starts_with("topic-")) thread_id.remove_prefix(6);
  auto topic = topic_number(thread_id);
  if (!topic)
    return std::unexpected(ChannelError::invalid_input("Discourse: invalid thread_id format"));
  return create_post(*topic, text ? std::string_view(text->text) : kUnsupported);
}

AdapterResult DiscourseAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
