// The ntfy adapter: the event reader and parser, the receive task on the event stream, and the
// publishing of replies.
#include "velmiros/channels/ntfy/ntfy_adapter.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::ntfy");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
// Sent as the Title header of each reply and compared again in is_own(). Both uses must keep the
// same string, or the bot would stop knowing its replies by their text.
constexpr std::string_view kReplyTitle = "VelmirOS";
constexpr std::string_view kSenderId = "ntfy-user";
constexpr std::size_t kPublishAnswerBytes = 64 * 1024;

// An empty token gives no header at all, so a topic open to everyone is read and published without
// an Authorization line. The event stream and the publishing of replies both take their headers
// from here.
std::vector<base::HttpHeader> auth_headers(const extensions::SecretText& token) {
  if (token.view().empty()) return {};
  return {{"Authorization", "Bearer " + token.view()}};
}

// What the receive task works with, copied or shared so that the loop never reaches back into the
// adapter. The own table is shared with send(), which fills it while this task reads it; messages
// is the same stream that start() returns.
struct NtfyTask {
  std::string server_url;
  std::string topic;
  extensions::SecretText token;
  NtfySettings settings;
  std::stop_token shutdown;
  std::shared_ptr<NtfyAdapter::OwnPublishes> own;
  SharedMessageStream messages;
};

// Reconnect is the one value that keeps run_ntfy_loop() going. StreamGone means the consumer
// closed its queue, so a new subscription would have nobody to deliver to.
enum class StreamEnd { Reconnect, Shutdown, StreamGone };

// Hands the finished events of one chunk to the bridge; false when the bridge is gone.
bool deliver_events(NtfyTask& task, const std::vector<std::string>& payloads) {
  for (const auto& payload : payloads) {
    auto event = parse_ntfy_event(payload);
    if (!event) continue;
    // is_own() also records the event's id, so it must be asked once per event: a second call for
    // the same event would answer true and drop it.
    if (task.own->is_own(*event)) continue;
    auto queued = task.messages->send(ntfy_to_channel_message(*event, task.topic),
                                      base::kWaitForever, task.shutdown);
    // A closed queue is the one wait error that ends the delivery here. A stop is left to
    // read_stream(), which checks the token once the request has returned.
    if (!queued && queued.error() == base::WaitError::closed) return false;
  }
  return true;
}

// One subscription: connect, read events until the stream ends, fails or a stop.
StreamEnd read_stream(NtfyTask& task, ReconnectBackoff& backoff) {
  // The reader lives as long as one subscription, so half a line left by a broken connection is
  // never joined to the first bytes of the next one.
  NtfyEventReader reader;
  bool connected = false;
  bool stream_gone = false;
  base::HttpRequest request;
  // The base has lost its trailing slashes in the constructor, so topic "alerts" gives the base
  // followed by "/alerts/sse", with single slashes.
  request.url = task.server_url + "/" + task.topic + "/sse";
  request.headers = auth_headers(task.token);
  request.timeout = std::chrono::milliseconds(0);  // the stream stays open
  request.connect_timeout = task.settings.connect_timeout;
  request.stop = task.shutdown;
  request.on_body_for_success_only = true;
  request.max_body_bytes = 0;  // bounded per line by the reader
  // A 2xx head is the one place that resets the backoff. A connection that worked and broke later
  // therefore starts again with a short wait, while refused ones keep lengthening it.
  request.on_head = [&](int status, const std::vector<base::HttpHeader>&) {
    if (status < 200 || status > 299) return;
    connected = true;
    backoff.reset();
    logger().info("ntfy: SSE stream connected for topic " + task.topic);
  };
  // False from this callback gives up the transfer. The flag is set first, so the code after the
  // request can tell a closed queue from a network failure.
  request.on_body = [&](std::string_view chunk) {
    if (!deliver_events(task, reader.feed(chunk))) {
      stream_gone = true;
      return false;
    }
    return true;
  };
  // Blocks for as long as the subscription lasts. The callbacks hold references to the reader, the
  // flags and the backoff on this stack, so the request must not outlive this call.
  auto response = base::http_request(std::move(request));
  // The closed queue and the stop are checked before the response, because a transfer cut short on
  // purpose may come back as an error and would be logged as a failure.
  if (stream_gone) return StreamEnd::StreamGone;
  if (task.shutdown.stop_requested()) {
    logger().info("ntfy adapter shutting down");
    return StreamEnd::Shutdown;
  }
  if (!response) {
    std::string error = http_error_text(response.error(), task.token.view());
    if (connected) {
      logger().warn("ntfy: SSE read error: " + error);
    } else {
      logger().warn("ntfy: SSE connection error: " + error + ", backing off " + backoff.text());
    }
    return StreamEnd::Reconnect;
  }
  if (response->status < 200 || response->status > 299) {
    logger().warn("ntfy: SSE returned HTTP " + status_with_reason(response->status));
    return StreamEnd::Reconnect;
  }
  logger().info("ntfy: SSE stream ended, reconnecting...");
  return StreamEnd::Reconnect;
}

void run_ntfy_loop(NtfyTask task) {
  // The stream's wait doubles up to 120 units.
  ReconnectBackoff backoff(task.settings.backoff_unit, 120);
  while (true) {
    if (task.shutdown.stop_requested()) {
      logger().info("ntfy SSE loop stopped");
      break;
    }
    StreamEnd end = read_stream(task, backoff);
    if (end != StreamEnd::Reconnect) break;
    // A stop that arrives after read_stream() made its own check goes back to the top of the loop,
    // which logs it and leaves without waiting out a backoff.
    if (task.shutdown.stop_requested()) continue;
    backoff.wait(task.shutdown);
  }
  // All ways out of the loop pass here. Closing the stream tells the consumer that no more
  // messages will come.
  task.messages->close();
}

// An empty url selects the public server; otherwise the trailing slashes go, so "host//" becomes
// "host" and paths can be added with a slash of their own.
std::string trimmed_base(std::string url) {
  if (url.empty()) return std::string(kNtfyPublicServer);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

std::optional<NtfyEvent> parse_ntfy_event(std::string_view payload) {
  auto value = base::parse_json_or_discarded(payload);
  if (value.is_discarded()) return std::nullopt;
  // An absent event member compares unequal to "message" and is refused like ntfy's open and
  // keepalive events. Past this point an id and a non-empty message are required, while the title
  // may be missing.
  if (json_text(json_member(value, "event")) != "message") return std::nullopt;
  auto id = json_text(json_member(value, "id"));
  auto message = json_text(json_member(value, "message"));
  if (!id || !message || message->empty()) return std::nullopt;
  return NtfyEvent{std::move(*id), std::move(*message), json_text(json_member(value, "title"))};
}

ChannelMessage ntfy_to_channel_message(const NtfyEvent& event, std::string_view topic) {
  ChannelMessage message;
  message.channel = ChannelType::custom_named("ntfy");
  message.platform_message_id = event.id;
  // The parsed event names no author, so all messages carry the same fixed user. Whatever is keyed
  // by the sender sees the whole topic as one person.
  message.sender = ChannelUser{std::string(kSenderId), std::string(kSenderId), std::nullopt};
  if (event.message.starts_with('/')) {
    message.content = ChannelContent{parse_slash_command(event.message)};
  } else {
    message.content = ChannelContent::text(event.message);
  }
  // The time of receipt; the event's own time is not read.
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = true;
  // The topic is the bot's own: every message on it is addressed to the bot, as a mention is in
  // a shared room, so a mention-only group policy still answers it.
  message.metadata[std::string(kMetaWasMentioned)] = true;
  message.metadata["topic"] = std::string(topic);
  if (event.title) message.metadata["title"] = *event.title;
  return message;
}

// Chunks may end anywhere, so the unfinished tail waits in line_buffer_ and the last data line in
// pending_. Fed "data: {" the reader returns nothing; fed "}" and two newlines next, it completes
// the line, meets the empty line that ends the event and returns "{}".
std::vector<std::string> NtfyEventReader::feed(std::string_view chunk) {
  line_buffer_ += text::is_valid_utf8(chunk) ? std::string(chunk) : text::to_valid_utf8(chunk);
  std::vector<std::string> payloads;
  std::size_t at = 0;
  // The index at marks the start of the first unread line. For "a", newline, "b", newline, "c" the
  // newlines are found at 1 and 3, at ends as 4, and the erase after the loop leaves "c" for the
  // next chunk.
  for (std::size_t end; (end = line_buffer_.find('\n', at)) != std::string::npos; at = end + 1) {
    // A view into line_buffer_, which stays valid because the buffer is not changed until the loop
    // is over.
    std::string_view line(line_buffer_.data() + at, end - at);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data: ")) {
      pending_ = std::string(line.substr(6));
    } else if (line.empty() && !pending_.empty()) {
      payloads.push_back(std::move(pending_));
      // A moved-from string has no promised content, and the test for a pending payload relies on
      // it being empty.
      pending_.clear();
    }
  }
  line_buffer_.erase(0, at);
  // A peer that never ends its line cannot grow the buffer without bound.
  if (line_buffer_.size() > kNtfyMaxLineBytes) line_buffer_.clear();
  return payloads;
}

// Called before the post, since the stream can bring the reply back before the answer to the post
// has told its id.
void NtfyAdapter::OwnPublishes::publishing(std::string text) {
  std::lock_guard lock(mutex_);
  // Drops the oldest text once the list is full, so replies whose echo never arrives cannot pile
  // up.
  if (texts_.size() == 2 * kMessageStreamCapacity) texts_.pop_front();
  texts_.push_back(std::move(text));
}

// Enters the id as already seen, so the echo fails first_sight() in is_own(). If the echo came
// first, the id is there already and nothing changes.
void NtfyAdapter::OwnPublishes::published(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.first_sight(id);
}

bool NtfyAdapter::OwnPublishes::is_own(const NtfyEvent& event) {
  std::lock_guard lock(mutex_);
  auto text = std::find(texts_.begin(), texts_.end(), event.message);
  bool own_text = event.title == kReplyTitle && text != texts_.end();
  // One echo uses up one entry. After a single reply "ok" has come back, a later "ok" with the
  // same title and a new id counts as a new message.
  if (own_text) texts_.erase(text);
  // Remembering every id seen also keeps a repeated event from starting a second turn.
  bool new_id = ids_.first_sight(event.id);
  // Both tests have run by now, so the id was recorded even when the text had already settled the
  // answer.
  return own_text || !new_id;
}

NtfyAdapter::NtfyAdapter(std::string server_url, std::string topic, extensions::SecretText token,
                         NtfySettings settings)
    : server_url_(trimmed_base(std::move(server_url))),
      topic_(std::move(topic)),
      token_(std::move(token)),
      settings_(settings) {}

NtfyAdapter::~NtfyAdapter() {
  // The stop must come before the join: the stream request has no timeout, and the join would
  // otherwise wait for the server to end it.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

// Returns before any connection is made. A failed connection therefore shows in the log and is
// retried by the task; it is not an error of this call.
ChannelResult<SharedMessageStream> NtfyAdapter::start() {
  logger().info("ntfy adapter subscribing to " + server_url_ + "/" + topic_);
  auto messages = std::make_shared<MessageStream>(kMessageStreamCapacity);
  NtfyTask task{server_url_, topic_, token_, settings_, shutdown_.get_token(), own_, messages};
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_ntfy_loop(std::move(task)); });
  return messages;
}

// Posts the parts in order and returns at the first failure, so the parts before it stay
// published. Content other than text is replaced by a fixed notice.
AdapterResult NtfyAdapter::send(const ChannelUser& /*user*/, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  std::string_view body = text ? std::string_view(text->text) : kUnsupported;
  for (auto part : split_message(body, kNtfySplitLimit)) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = server_url_ + "/" + topic_;
    request.headers = auth_headers(token_);
    request.headers.push_back({"Content-Type", "text/plain"});
    request.headers.push_back({"Title", std::string(kReplyTitle)});
    request.body = std::string(part);
    // Must precede the move of the request below, and takes the body exactly as it is sent,
    // because is_own() compares whole texts.
    own_->publishing(request.body);
    request.timeout = settings_.publish_timeout;
    request.max_body_bytes = kPublishAnswerBytes;
    auto response = base::http_request(std::move(request));
    if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(ChannelError::peer(
          "ntfy publish error " + status_with_reason(response->status) + ": " + response->body));
    }
    // The server's id of the reply: the stream brings it back, and it is not a new message.
    auto answer = base::parse_json_or_discarded(response->body);
    // An answer without a readable id is no failure, as the status already showed that the reply
    // was published. Its echo is then recognised by title and text.
    if (auto id = json_text(json_member(answer, "id"))) own_->published(*id);
  }
  return {};
}

// Asks the task to end without waiting for it; the destructor joins. The stop is lasting: a task
// started afterwards gets a stopped token, ends at once and closes its stream.
AdapterResult NtfyAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
