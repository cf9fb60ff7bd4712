// The Bluesky adapter's login, start, posting, stop and the reading of one notification.
#include "velmiros/channels/bluesky/bluesky_adapter.hpp"

#include <nlohmann/json.hpp>

#include "bluesky/bluesky_poll.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

// Logs in to a Bluesky service, starts the background poll and turns replies into posts. The poll
// task exists only after start has logged in, and it gets the same session holder that posting
// reads through fresh_session. A session renewed by one side therefore serves the other, and one
// dropped by the poll makes the next post log in anew. Notifications come back through
// parse_bluesky_notification, which the poll calls for the ones it has not handed over. One stop
// source reaches the poll, the logins and the refreshes, and the destructor waits for the task.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::bluesky");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
// Names both the collection and the record's own type in create_post; the two must agree.
constexpr std::string_view kPostType = "app.bsky.feed.post";

// A login or refresh answer as a session; the first missing member is the error.
ChannelResult<BlueskySession> session_of(const std::string& body) {
  nlohmann::json answer;
  try {
    answer = base::parse_json_or_throw(body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  BlueskySession session;
  struct Member {
    std::string_view key;
    std::string* into;
  };
  // The order decides which error is reported: an answer holding just "did" fails with "Missing
  // accessJwt".
  for (auto [key, into] :
       {Member{"accessJwt", &session.access_jwt}, Member{"refreshJwt", &session.refresh_jwt},
        Member{"did", &session.did}}) {
    auto text = json_text(json_member(answer, key));
    if (!text) return std::unexpected(ChannelError::malformed("Missing " + std::string(key)));
    *into = std::move(*text);
  }
  // The steady clock keeps fresh_session's age test right when the wall clock is set.
  session.created_at = std::chrono::steady_clock::now();
  return session;
}

}  // namespace

// Also used by the poll's own login, so both send the same members; building it as JSON escapes
// quotes in the password.
std::string bluesky_login_body(const std::string& identifier, const std::string& password) {
  return nlohmann::json{{"identifier", identifier}, {"password", password}}.dump();
}

// Empty for a notification that gives the agents nothing to answer: another reason, no author, the
// account's own act, or no text.
std::optional<ChannelMessage> parse_bluesky_notification(const nlohmann::json& notification,
                                                         std::string_view own_did) {
  auto reason = json_text(json_member(notification, "reason"));
  // An absent reason equals neither text, so it is dropped here too, and the dereference further
  // down is sound.
  if (reason != "mention" && reason != "reply") return std::nullopt;
  const nlohmann::json* author = json_member(notification, "author");
  if (!author) return std::nullopt;
  std::string did = json_text(json_member(author, "did")).value_or("");
  // Without this the account's own replies would come back as messages and could be answered
  // again.
  if (did == own_did) return std::nullopt;
  const nlohmann::json* record = json_member(notification, "record");
  auto text = json_text(json_member(record, "text"));
  if (!text || text->empty()) return std::nullopt;
  auto field = [](const nlohmann::json* holder, std::string_view key) {
    return json_text(json_member(holder, key)).value_or("");
  };
  std::string handle = field(author, "handle");

  ChannelMessage message;
  message.channel = ChannelType::custom_named("bluesky");
  message.platform_message_id = field(&notification, "uri");
  message.sender =
      ChannelUser{did, json_text(json_member(author, "displayName")).value_or(handle), {}};
  // A text such as "/help" becomes a command; anything else stays plain text.
  message.content = text->starts_with('/') ? ChannelContent{parse_slash_command(*text)}
                                           : ChannelContent::text(std::move(*text));
  // The time of reading; the service's own time travels as "indexed_at".
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = false;
  message.metadata["uri"] = field(&notification, "uri");
  message.metadata["cid"] = field(&notification, "cid");
  message.metadata["handle"] = handle;
  message.metadata["reason"] = *reason;
  message.metadata["indexed_at"] = field(&notification, "indexedAt");
  // The reply reference is an object; metadata holds scalars, so it travels as its JSON text.
  if (const nlohmann::json* reply = json_member(record, "reply")) {
    message.metadata["reply_ref"] = reply->dump();
  }
  return message;
}

// Trailing slashes are cut because the request paths are appended with a leading "/xrpc".
BlueskyAdapter::BlueskyAdapter(std::string identifier, extensions::SecretText app_password,
                               std::string service_url, BlueskySettings settings)
    : identifier_(std::move(identifier)),
      app_password_(std::move(app_password)),
      service_url_(without_trailing_slashes(std::move(service_url))),
      settings_(std::move(settings)) {}

// The stop request must come before the clear: joining a poll that was not told to stop would wait
// without end.
BlueskyAdapter::~BlueskyAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<BlueskySession> BlueskyAdapter::create_session() {
  std::string body = bluesky_login_body(identifier_, app_password_.view());
  auto response = http_json("POST", service_url_ + "/xrpc/com.atproto.server.createSession",
                            std::move(body), settings_.request_timeout, {}, shutdown_.get_token());
  if (!response) return std::unexpected(http_channel_error(response.error(), app_password_.view()));
  if (!http_success(response->status)) {
    // The answer's text goes into the error with the password masked, in case the service repeats
    // it.
    return std::unexpected(ChannelError::peer("Bluesky createSession failed " +
                                              status_with_reason(response->status) + ": " +
                                              mask_secret(response->body, app_password_.view())));
  }
  return session_of(response->body);
}

// Only an answered refusal falls back to a login; a request that got no answer returns its error,
// and the held session stays as it was.
ChannelResult<BlueskySession> BlueskyAdapter::refresh_session(const std::string& refresh_jwt) {
  auto response = http_json("POST", service_url_ + "/xrpc/com.atproto.server.refreshSession", "",
                            settings_.request_timeout, {{"Authorization", "Bearer " + refresh_jwt}},
                            shutdown_.get_token());
  if (!response) return std::unexpected(http_channel_error(response.error(), refresh_jwt));
  // A refused refresh (an expired refresh token) is answered with a new login.
  if (!http_success(response->status)) return create_session();
  return session_of(response->body);
}

// A held session younger than session_fresh_for is used without a request, an older one is
// refreshed, and with none held a login follows. The renewed one is stored because it brings its
// own refresh token for the next time. On failure nothing is stored, so the next call tries again.
ChannelResult<BlueskySession> BlueskyAdapter::fresh_session() {
  auto held = session_->get();
  if (held && std::chrono::steady_clock::now() - held->created_at < settings_.session_fresh_for) {
    return *held;
  }
  auto renewed = held ? refresh_session(held->refresh_jwt) : create_session();
  if (!renewed) return renewed;
  session_->set(*renewed);
  return renewed;
}

// The login runs in the caller's thread, so wrong credentials fail the start itself and leave no
// task behind.
ChannelResult<SharedMessageStream> BlueskyAdapter::start() {
  auto session = create_session();
  if (!session) return std::unexpected(session.error());
  session_->set(*session);
  logger().info("Bluesky adapter authenticated as " + session->did);
  BlueskyPollTask task{service_url_,  identifier_,
                       app_password_, session->did,
                       settings_,     shutdown_.get_token(),
                       session_,      std::make_shared<MessageStream>(kMessageStreamCapacity)};
  // Taken before the task is moved into the thread, since the moved-from task no longer holds the
  // stream.
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_bluesky_poll(std::move(task)); });
  return messages;
}

// The session is fetched once for the whole text. The pieces are posted in order, each as a record
// of its own, and the first failure ends the loop, so the pieces before it remain published.
AdapterResult BlueskyAdapter::create_post(std::string_view text) {
  auto session = fresh_session();
  if (!session) return std::unexpected(session.error());
  for (auto piece : split_message(text, kBlueskySplitLimit)) {
    nlohmann::json body = {{"repo", session->did},
                           {"collection", kPostType},
                           {"record",
                            {{"$type", kPostType},
                             {"text", piece},
                             {"createdAt", base::format_rfc3339(std::chrono::system_clock::now(),
                                                                base::SecondsFraction::millis)}}}};
    auto response =
        http_json("POST", service_url_ + "/xrpc/com.atproto.repo.createRecord", body.dump(),
                  settings_.request_timeout, {{"Authorization", "Bearer " + session->access_jwt}});
    if (!response) {
      return std::unexpected(http_channel_error(response.error(), session->access_jwt));
    }
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Bluesky createRecord error " +
                                                status_with_reason(response->status) + ": " +
                                                response->body));
    }
  }
  return {};
}

// The user plays no part: the text appears as a post of the account. Content that is not text is
// replaced by a fixed notice.
AdapterResult BlueskyAdapter::send(const ChannelUser& /*user*/, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return create_post(text ? std::string_view(text->text) : kUnsupported);
}

// Returns without waiting for the poll; the join is left to the destructor.
AdapterResult BlueskyAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
