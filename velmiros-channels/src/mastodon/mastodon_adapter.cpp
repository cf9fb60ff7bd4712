// The Mastodon adapter's start, publishing, stop, the reading of one notification and the table
// of statuses that replies answer.
#include "velmiros/channels/mastodon/mastodon_adapter.hpp"

#include <nlohmann/json.hpp>

#include "mastodon/mastodon_stream.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/form_body.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::mastodon");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
constexpr std::string_view kReplyVisibility = "unlisted";
constexpr std::size_t kRememberedAccounts = 1024;

// A status only its addressees (direct) or the author's followers (private) may read.
bool restricted(std::string_view visibility) {
  return visibility == "direct" || visibility == "private";
}

}  // namespace

void MastodonReplyTargets::remember(const std::string& account_id, MastodonReplyTarget target) {
  std::lock_guard lock(mutex_);
  auto [it, added] = targets_.insert_or_assign(account_id, std::move(target));
  if (!added) return;
  order_.push_back(account_id);
  if (order_.size() > kRememberedAccounts) {
    targets_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<MastodonReplyTarget> MastodonReplyTargets::find(const std::string& account_id) const {
  std::lock_guard lock(mutex_);
  auto it = targets_.find(account_id);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

std::optional<ChannelMessage> parse_mastodon_notification(const nlohmann::json& notification,
                                                          std::string_view own_account_id) {
  if (json_text(json_member(notification, "type")) != "mention") return std::nullopt;
  const nlohmann::json* status = json_member(notification, "status");
  const nlohmann::json* account = json_member(notification, "account");
  if (!status || !account) return std::nullopt;
  std::string account_id = json_text(json_member(account, "id")).value_or("");
  if (account_id == own_account_id) return std::nullopt;
  std::string text = mastodon_plain_text(json_text(json_member(status, "content")).value_or(""));
  if (text.empty()) return std::nullopt;
  auto field = [](const nlohmann::json* holder, std::string_view key) {
    return json_text(json_member(holder, key)).value_or("");
  };
  auto display_name = json_text(json_member(account, "display_name"));
  auto in_reply_to = json_text(json_member(status, "in_reply_to_id"));

  ChannelMessage message;
  message.channel = ChannelType::custom_named("mastodon");
  message.platform_message_id = field(status, "id");
  message.sender =
      ChannelUser{account_id, display_name ? *display_name : field(account, "username"), {}};
  message.content = text.starts_with('/') ? ChannelContent{parse_slash_command(text)}
                                          : ChannelContent::text(std::move(text));
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = false;
  message.thread_id = in_reply_to;
  message.metadata["status_id"] = field(status, "id");
  message.metadata["notification_id"] = field(&notification, "id");
  message.metadata["acct"] = field(account, "acct");
  message.metadata["visibility"] = json_text(json_member(status, "visibility")).value_or("public");
  if (in_reply_to) message.metadata["in_reply_to_id"] = *in_reply_to;
  return message;
}

MastodonAdapter::MastodonAdapter(std::string instance_url, extensions::SecretText access_token,
                                 MastodonSettings settings)
    : instance_url_(without_trailing_slashes(std::move(instance_url))),
      access_token_(std::move(access_token)),
      settings_(std::move(settings)) {}

MastodonAdapter::~MastodonAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> MastodonAdapter::start() {
  auto response = http_json(
      "GET", instance_url_ + "/api/v1/accounts/verify_credentials", "", settings_.request_timeout,
      {{"Authorization", "Bearer " + access_token_.view()}}, shutdown_.get_token());
  if (!response) return std::unexpected(http_channel_error(response.error(), access_token_.view()));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("Mastodon authentication failed " +
                                              status_with_reason(response->status) + ": " +
                                              mask_secret(response->body, access_token_.view())));
  }
  nlohmann::json account;
  try {
    account = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string id = json_text(json_member(account, "id")).value_or("");
  std::string username = json_text(json_member(account, "username")).value_or("unknown");
  logger().info("Mastodon adapter authenticated as @" + username + " (id: " + id + ")");
  MastodonStreamTask task{instance_url_,
                          access_token_,
                          id,
                          settings_,
                          shutdown_.get_token(),
                          reply_targets_,
                          std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_mastodon_stream(std::move(task)); });
  return messages;
}

AdapterResult MastodonAdapter::post_status(std::string_view text,
                                           std::optional<std::string> in_reply_to,
                                           std::string_view visibility) {
  for (auto piece : split_message(text, kMastodonSplitLimit)) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = instance_url_ + "/api/v1/statuses";
    request.headers = {{"Authorization", "Bearer " + access_token_.view()},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_body({{"status", piece}, {"visibility", visibility}});
    if (in_reply_to) request.body += "&in_reply_to_id=" + form_component(*in_reply_to);
    request.timeout = settings_.request_timeout;
    request.max_body_bytes = 1 << 20;
    auto response = base::http_request(std::move(request));
    if (!response)
      return std::unexpected(http_channel_error(response.error(), access_token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Mastodon post status error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, access_token_.view())));
    }
    nlohmann::json posted;
    try {
      posted = base::parse_json_or_throw(response->body);
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(ChannelError::peer(error.what()));
    }
    // The next piece answers this one, so that a long reply reads as one thread.
    in_reply_to = json_text(json_member(posted, "id"));
  }
  return {};
}

AdapterResult MastodonAdapter::reply(const ChannelUser& user, const ChannelContent& content,
                                     std::optional<std::string> thread_id) {
  const auto* given = std::get_if<ChannelContent::Text>(&content.value);
  std::string text(given ? std::string_view(given->text) : kUnsupported);
  auto target = reply_targets_->find(user.platform_id);
  if (target && restricted(target->visibility)) {
    // A direct or followers-only mention is not answered in public: the reply keeps its
    // visibility, answers it and names its author, without whom a direct status reaches nobody.
    if (!target->acct.empty() && !text.starts_with("@" + target->acct)) {
      text = "@" + target->acct + " " + text;
    }
    return post_status(text, thread_id ? std::move(thread_id) : target->status_id,
                       target->visibility);
  }
  return post_status(text, std::move(thread_id), kReplyVisibility);
}

AdapterResult MastodonAdapter::send(const ChannelUser& user, ChannelContent content) {
  return reply(user, content, std::nullopt);
}

AdapterResult MastodonAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                              std::string_view thread_id) {
  return reply(user, content, std::string(thread_id));
}

AdapterResult MastodonAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
