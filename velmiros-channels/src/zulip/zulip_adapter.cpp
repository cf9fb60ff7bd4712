// The Zulip adapter: credential check and queue registration, the long poll of the event queue,
// the reading of message events and the posts of replies.
#include "velmiros/channels/zulip/zulip_adapter.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

// Connects a Zulip bot account to the bridge. start() checks the key, registers an event queue and
// hands copies of the settings to a background task, which long-polls that queue, turns events
// into messages and sends them to the stream that start() returned. Replies take a separate path:
// they are posted directly by the calling thread with a client of their own. Both paths share the
// adapter's configuration, and `shutdown_` is what ends the polling.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::zulip");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> json_i64(const nlohmann::json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  // The parser keeps non-negative integers as unsigned, so 9223372036854775808 would pass the
  // integer test and turn negative in the conversion below.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  return value->get<std::int64_t>();
}

using FormFields = std::vector<std::pair<std::string_view, std::string_view>>;

// Encodes keys and values separately, so that an "&" or "=" inside a message cannot split a field.
// The fields are views: the strings behind them must live until this returns.
std::string form_body(const FormFields& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += encode_path_segment(key) + "=" + encode_path_segment(value);
  }
  return body;
}

// The account's requests: basic authentication with the bot's address and key.
struct ZulipClient {
  // The members are references, so the strings and the key must outlive the client. In the adapter
  // they are its own members, in the polling loop those of the task.
  const std::string& server_url;
  const std::string& bot_email;
  const extensions::SecretText& api_key;

  // Without a form the request has neither a body nor a content type, as the GET calls need. A
  // failed transport comes back as the error; an HTTP error status is still a response, which the
  // caller must check.
  std::expected<base::HttpResponse, base::HttpError> call(std::string method, std::string path,
                                                          std::optional<std::string> form,
                                                          std::chrono::milliseconds timeout,
                                                          std::stop_token stop = {}) const {
    base::HttpRequest request;
    request.method = std::move(method);
    request.url = server_url + path;
    request.headers = {
        {"Authorization", "Basic " + base::base64_encode(bot_email + ":" + api_key.view())}};
    if (form) {
      request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      request.body = std::move(*form);
    }
    request.timeout = timeout;
    // Connecting may take at most ten seconds even when the request itself may take longer: a
    // timeout of 90 seconds gives 10, one of 5 seconds gives 5.
    request.connect_timeout =
        std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
    request.stop = std::move(stop);
    return base::http_request(std::move(request));
  }

  std::string register_form(const std::vector<std::string>& streams) const {
    // Declared outside the branch because `fields` keeps a view of it until form_body has run.
    // With no streams configured the field is left out altogether.
    std::string narrow;
    if (!streams.empty()) {
      nlohmann::json filter = nlohmann::json::array();
      for (const auto& stream : streams) filter.push_back({"stream", stream});
      narrow = filter.dump();
    }
    FormFields fields{{"event_types", R"(["message"])"}};
    if (!streams.empty()) fields.emplace_back("narrow", narrow);
    return form_body(fields);
  }
};

// The two values belong together, as event ids are counted within one queue. They are therefore
// replaced as a pair.
struct ZulipQueue {
  std::string id;
  std::int64_t last_event_id = 0;
};

// What the polling thread works on, held by value so that the loop does not reach into the
// adapter. Only the stream and the stop state are shared with the outside.
struct ZulipTask {
  std::string server_url;
  std::string bot_email;
  extensions::SecretText api_key;
  std::vector<std::string> streams;
  ZulipQueue queue;
  ZulipSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

// Next means poll again, also after a failure that was already logged and waited out. The other
// two end the loop.
enum class PollEnd { Next, Shutdown, StreamGone };

// Runs the loop for one task. `client_` refers to strings inside that task, so the task must stay
// in place for as long as this object lives.
class ZulipEvents {
 public:
  explicit ZulipEvents(ZulipTask& task)
      : task_(task),
        client_{task.server_url, task.bot_email, task.api_key},
        backoff_(task.settings.backoff_unit) {}

  void run() {
    while (true) {
      PollEnd end = poll();
      // A stream that is gone ends the loop without the shutdown lines, which are kept for a
      // requested stop.
      if (end == PollEnd::StreamGone) return;
      if (end == PollEnd::Shutdown) break;
    }
    logger().info("Zulip adapter shutting down");
    logger().info("Zulip event loop stopped");
  }

 private:
  // Makes one long poll and delivers its events in the order received. The request carries the id
  // of the last event seen, so the position must be kept current for the next call.
  PollEnd poll() {
    if (task_.shutdown.stop_requested()) return PollEnd::Shutdown;
    std::string path = "/api/v1/events?queue_id=" + encode_path_segment(task_.queue.id) +
                       "&last_event_id=" + std::to_string(task_.queue.last_event_id) +
                       "&dont_block=false";
    auto response =
        client_.call("GET", path, std::nullopt, task_.settings.poll_timeout, task_.shutdown);
    // Checked before the response, because a stop interrupts the pending request and that would
    // otherwise be logged as a poll error.
    if (task_.shutdown.stop_requested()) return PollEnd::Shutdown;
    if (!response) {
      logger().warn("Zulip poll error: " + http_error_text(response.error(), task_.api_key.view()));
      backoff_.wait(task_.shutdown);
      return PollEnd::Next;
    }
    if (!http_success(response->status)) {
      logger().warn("Zulip poll returned " + status_with_reason(response->status));
      // Only a 400 with the expired-queue code leads to a new registration. If that succeeds the
      // new queue is polled at once; if it fails, control falls through to the same wait as for
      // other error statuses.
      if (response->status == 400 && queue_expired(response->body) && register_again()) {
        return PollEnd::Next;
      }
      backoff_.wait(task_.shutdown);
      return PollEnd::Next;
    }
    backoff_.reset();
    nlohmann::json reply;
    try {
      reply = base::parse_json_or_throw(response->body);
    } catch (const nlohmann::json::exception& error) {
      logger().warn(std::string("Zulip: failed to parse events: ") + error.what());
      return PollEnd::Next;
    }
    const nlohmann::json* events = json_member(reply, "events");
    if (!events || !events->is_array()) return PollEnd::Next;
    for (const auto& event : *events) {
      // The position moves before the event is filtered, so events that give no message, such as
      // the bot's own, are not fetched again. It never moves back: from 6, the ids 7, 9 and 8
      // leave it at 9.
      if (auto id = json_i64(json_member(event, "id")); id && *id > task_.queue.last_event_id) {
        task_.queue.last_event_id = *id;
      }
      auto message = parse_zulip_event(event, task_.bot_email, task_.streams);
      if (!message) continue;
      auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
      // A send ended by the stop is not treated as a lost stream; the stop check at the start of
      // the next poll() then reports Shutdown.
      if (!queued && queued.error() != base::WaitError::stopped) return PollEnd::StreamGone;
    }
    return PollEnd::Next;
  }

  static bool queue_expired(const std::string& body) {
    nlohmann::json reply = base::parse_json_or_discarded(body);
    return json_text(json_member(reply, "code")) == "BAD_EVENT_QUEUE_ID";
  }

  // True when a new queue replaced the expired one.
  bool register_again() {
    logger().info("Zulip: event queue expired, re-registering");
    // Judged by the reply's contents: unless both the queue id and the last event id can be read,
    // the old queue stays in place and the caller waits before polling again.
    auto response = client_.call("POST", "/api/v1/register", client_.register_form(task_.streams),
                                 task_.settings.request_timeout, task_.shutdown);
    if (!response) {
      logger().warn("Zulip: re-register failed: " +
                    http_error_text(response.error(), task_.api_key.view()));
      return false;
    }
    nlohmann::json reply = base::parse_json_or_discarded(response->body);
    auto id = json_text(json_member(reply, "queue_id"));
    auto last = json_i64(json_member(reply, "last_event_id"));
    if (!id || !last) return false;
    // The position has to come from the new queue as well. If 57 were kept while the new queue
    // starts at -1, its events 0 to 57 would not advance the position.
    task_.queue = ZulipQueue{*id, *last};
    logger().info("Zulip: re-registered queue " + *id);
    // The failures of the old queue should not lengthen the next wait.
    backoff_.reset();
    return true;
  }

  ZulipTask& task_;
  ZulipClient client_;
  ReconnectBackoff backoff_;
};

}  // namespace

// Yields nothing for events that are not messages, for streams outside the list, for the bot's own
// messages and for empty content. Missing sender fields do not reject a message; they become empty
// text, or "unknown" for the name.
std::optional<ChannelMessage> parse_zulip_event(const nlohmann::json& event,
                                                const std::string& bot_email,
                                                const std::vector<std::string>& streams) {
  if (json_text(json_member(event, "type")) != "message") return std::nullopt;
  const nlohmann::json* m = json_member(event, "message");
  const std::string type = json_text(json_member(m, "type")).value_or("");
  const std::string recipient = json_text(json_member(m, "display_recipient")).value_or("");
  const bool stream = type == "stream";
  // The list applies to stream messages alone, so direct messages pass whatever it holds. Names
  // must match exactly, including case.
  if (stream && !streams.empty() && std::ranges::find(streams, recipient) == streams.end()) {
    return std::nullopt;
  }
  const std::string sender_email = json_text(json_member(m, "sender_email")).value_or("");
  // The queue also reports what the bot posts. Without this check it would receive its own replies
  // as new messages.
  if (sender_email == bot_email) return std::nullopt;
  auto content = json_text(json_member(m, "content"));
  if (!content || content->empty()) return std::nullopt;
  auto id = json_i64(json_member(m, "id"));
  auto sender_id = json_i64(json_member(m, "sender_id"));
  ChannelMessage message;
  message.channel = ChannelType::custom_named("zulip");
  message.platform_message_id = id ? std::to_string(*id) : std::string();
  // platform_id is the address for the reply: the stream's name, or the sender's email for a
  // direct message. send() tells the two apart by the "@".
  message.sender =
      ChannelUser{stream ? recipient : sender_email,
                  json_text(json_member(m, "sender_full_name")).value_or("unknown"), std::nullopt};
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = stream;
  // The topic becomes the thread id, which send_in_thread posts back as the topic. An empty one
  // leaves the thread unset.
  if (auto topic = json_text(json_member(m, "subject")); topic && !topic->empty()) {
    message.thread_id = *topic;
  }
  const std::string sender_text = sender_id ? std::to_string(*sender_id) : std::string();
  // Present even when the id could not be read, in which case it is empty; the sender key set
  // below is left out instead.
  message.metadata["sender_id"] = sender_text;
  message.metadata["sender_email"] = sender_email;
  // A stream is where the reply goes; the person who wrote is who the bridge authorises.
  if (!sender_text.empty()) message.metadata[std::string(kMetaSenderUserId)] = sender_text;
  // The flags sit on the event, beside the message and not inside it. The mention key is added
  // only when a mention is found, so its absence means there was none.
  if (const nlohmann::json* flags = json_member(event, "flags"); flags && flags->is_array()) {
    for (const auto& flag : *flags) {
      if (flag == "mentioned" || flag == "wildcard_mentioned") {
        message.metadata[std::string(kMetaWasMentioned)] = true;
      }
    }
  }
  message.content = content->starts_with('/') ? ChannelContent{parse_slash_command(*content)}
                                              : ChannelContent::text(std::move(*content));
  return message;
}

// Trailing slashes are removed because the request paths begin with one.
ZulipAdapter::ZulipAdapter(std::string server_url, std::string bot_email,
                           extensions::SecretText api_key, std::vector<std::string> streams,
                           ZulipSettings settings)
    : server_url_(without_trailing_slashes(std::move(server_url))),
      bot_email_(std::move(bot_email)),
      api_key_(std::move(api_key)),
      streams_(std::move(streams)),
      settings_(settings) {}

ZulipAdapter::~ZulipAdapter() {
  // The stop must come before the join, since a running loop ends on this request or on a lost
  // stream and could otherwise keep the destructor waiting.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

// Blocks for two requests, the account check and the registration. A failure in either returns
// before a task exists, so there is nothing to undo on this side.
ChannelResult<SharedMessageStream> ZulipAdapter::start() {
  ZulipClient client{server_url_, bot_email_, api_key_};
  auto me = client.call("GET", "/api/v1/users/me", std::nullopt, settings_.request_timeout);
  if (!me) return std::unexpected(http_channel_error(me.error(), api_key_.view()));
  if (!http_success(me->status))
    return std::unexpected(ChannelError::peer("Zulip authentication failed"));
  nlohmann::json account;
  try {
    account = base::parse_json_or_throw(me->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  logger().info("Zulip adapter authenticated as " +
                json_text(json_member(account, "full_name")).value_or("unknown"));
  auto registered = client.call("POST", "/api/v1/register", client.register_form(streams_),
                                settings_.request_timeout);
  if (!registered) return std::unexpected(http_channel_error(registered.error(), api_key_.view()));
  if (!http_success(registered->status)) {
    // The server's answer is quoted in the error, so the key is masked in case the body repeats
    // it.
    return std::unexpected(ChannelError::peer("Zulip register failed " +
                                              status_with_reason(registered->status) + ": " +
                                              mask_secret(registered->body, api_key_.view())));
  }
  nlohmann::json reply;
  try {
    reply = base::parse_json_or_throw(registered->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  auto queue_id = json_text(json_member(reply, "queue_id"));
  if (!queue_id)
    return std::unexpected(ChannelError::malformed("Missing queue_id in register response"));
  std::optional<std::int64_t> last_event_id;
  if (const nlohmann::json* last = json_member(reply, "last_event_id");
      last && last->is_number_integer() &&
      !(last->is_number_unsigned() && last->get<std::uint64_t>() > INT64_MAX)) {
    last_event_id = last->get<std::int64_t>();
  }
  // Tests for presence and not for the value, because 0 and -1 are valid positions.
  if (!last_event_id)
    return std::unexpected(ChannelError::malformed("Missing last_event_id in register response"));
  logger().info("Zulip event queue registered: " + *queue_id);
  ZulipTask task{server_url_,
                 bot_email_,
                 api_key_,
                 streams_,
                 ZulipQueue{*queue_id, *last_event_id},
                 settings_,
                 shutdown_.get_token(),
                 std::make_shared<MessageStream>(kMessageStreamCapacity)};
  // Taken before the task is moved into the thread, after which `task.messages` no longer holds
  // the stream.
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable {
    // The events object is a temporary and is gone after this statement, so its client no longer
    // refers to the key when that is wiped. Closing the stream comes after the loop, when no more
    // messages can be sent.
    ZulipEvents(task).run();
    task.messages->close();
    task.api_key.wipe();
  });
  return messages;
}

// Posts long text as several messages, in order. The first failure ends the call, so chunks before
// it have already been posted when the error is returned.
AdapterResult ZulipAdapter::send_message(std::string_view type, const std::string& to,
                                         std::optional<std::string_view> topic,
                                         std::string_view text) {
  ZulipClient client{server_url_, bot_email_, api_key_};
  for (auto chunk : split_message(text, kZulipSplitLimit)) {
    FormFields fields{{"type", type}, {"to", to}, {"content", chunk}};
    // Given for stream messages; send() passes none for a direct one.
    if (topic) fields.emplace_back("topic", *topic);
    auto response =
        client.call("POST", "/api/v1/messages", form_body(fields), settings_.request_timeout);
    if (!response) return std::unexpected(http_channel_error(response.error(), api_key_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Zulip send error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, api_key_.view())));
    }
  }
  return {};
}

AdapterResult ZulipAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  const std::string_view reply = text ? std::string_view(text->text) : kUnsupported;
  // A direct message's sender is an address; a stream message's is the stream's name.
  if (user.platform_id.find('@') != std::string::npos) {
    return send_message("direct", user.platform_id, std::nullopt, reply);
  }
  return send_message("stream", user.platform_id, kZulipDefaultTopic, reply);
}

// Posts to a stream under the given topic instead of the default one, so platform_id has to be the
// stream's name.
AdapterResult ZulipAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                           std::string_view thread_id) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return send_message("stream", user.platform_id, thread_id,
                      text ? std::string_view(text->text) : kUnsupported);
}

AdapterResult ZulipAdapter::stop() {
  // Asks the loop to end but does not wait for it; the destructor joins. The request cannot be
  // withdrawn, so a loop started afterwards would end at its first check.
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
