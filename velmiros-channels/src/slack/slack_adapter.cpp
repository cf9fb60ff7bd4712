// The Slack adapter: the token check at start, the Socket Mode receive loop with its event
// intake, the expiry of remembered threads, and posting replies.
#include "velmiros/channels/slack/slack_adapter.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/recent_ids.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {

using nlohmann::json;

// Held by shared_ptr in the adapter and in both of its threads, so it outlives whichever ends
// last. The constructor fills in the tokens, lists and settings before a thread exists, and they
// are read without a lock afterwards. What changes later is shutdown, bot_user_id, set by start,
// and active_threads, which the receiver updates and the expiry thread prunes.
struct SlackAdapter::State {
  extensions::SecretText app_token;
  extensions::SecretText bot_token;
  std::vector<std::string> allowed_channels;
  bool auto_thread_reply = true;
  std::chrono::seconds thread_ttl{0};
  bool unfurl_links = true;
  SlackSettings settings;
  std::stop_source shutdown;
  TextSlot bot_user_id;
  SlackThreads active_threads;

  // Adds the slash itself, relying on the constructor to have stripped trailing ones from
  // api_base.
  std::string method_url(std::string_view method) const {
    return settings.api_base + "/" + std::string(method);
  }
  // Hides both tokens, one after the other, in transport error texts before they go into an error
  // that may be shown or logged.
  std::string masked(std::string_view text) const {
    return mask_secret(mask_secret(text, bot_token.view()), app_token.view());
  }
};

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::slack");
  return log;
}

constexpr std::size_t kMessageLimit = 3000;

// The caller picks the token: the app token opens the socket, the bot token serves auth.test and
// chat.postMessage.
std::vector<base::HttpHeader> bearer(const extensions::SecretText& token) {
  return {{"Authorization", "Bearer " + token.view()}};
}

// Reads a Web API answer: its JSON, or the error text of an answer that is not JSON.
ChannelResult<json> answer_json(std::string_view method, const std::string& body) {
  try {
    return base::parse_json_or_throw(body);
  } catch (const json::exception& error) {
    return std::unexpected(ChannelError::malformed("Slack " + std::string(method) +
                                                   " answer is not JSON: " + error.what()));
  }
}

std::string error_member(const json& answer, std::string_view fallback) {
  return json_text(json_member(answer, "error")).value_or(std::string(fallback));
}

// The one-time Socket Mode address for the app token.
ChannelResult<std::string> socket_mode_url(const SlackAdapter::State& state, std::stop_token stop) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = state.method_url("apps.connections.open");
  request.headers = bearer(state.app_token);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.timeout = state.settings.request_timeout;
  // Passing the stop on lets a shutdown cut the request short; connect_and_read then checks the
  // stop before it treats the failure as one.
  request.stop = std::move(stop);
  auto response = base::http_request(std::move(request));
  if (!response)
    return std::unexpected(ChannelError::connect(state.masked(response.error().message)));
  auto answer = answer_json("apps.connections.open", response->body);
  if (!answer) return std::unexpected(answer.error());
  // Slack reports a refused call through the ok member, even in an answer with status 200, so this
  // member decides and not the HTTP status.
  if (!json_is_true(json_member(*answer, "ok"))) {
    return std::unexpected(ChannelError::peer("Slack apps.connections.open failed: " +
                                              error_member(*answer, "unknown error")));
  }
  auto url = json_text(json_member(*answer, "url"));
  if (!url)
    return std::unexpected(ChannelError::malformed("Missing 'url' in connections.open response"));
  return *url;
}

// Runs on the receiver thread: fetches a socket address, connects, reads envelopes until the
// connection ends, pauses and starts again. Its backoff and its memory of delivered posts live
// across connections but not across a new start.
class SocketModeLoop {
 public:
  SocketModeLoop(std::shared_ptr<SlackAdapter::State> state, SharedMessageStream stream,
                 std::stop_token stop)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        stop_(std::move(stop)),
        backoff_(state_->settings.backoff_unit) {}

  // Closes the stream on both outcomes, so the reader learns of the end even when the loop stopped
  // while connected. The log line appears just for a stop seen between connections.
  void run() {
    if (connect_and_read()) logger().info("Slack Socket Mode loop stopped");
    stream_->close();
  }

 private:
  // True when the loop ended on a stop seen between connections.
  bool connect_and_read() {
    while (true) {
      if (stop_.stop_requested()) return true;
      // A fresh address is needed for each attempt, since a Socket Mode address works once.
      auto url = socket_mode_url(*state_, stop_);
      if (!url) {
        // A request that failed because of the stop is a normal end and must not be logged as a
        // failure or retried.
        if (stop_.stop_requested()) return true;
        logger().warn("Slack: failed to get WebSocket URL: " + url.error().text() +
                      ", retrying in " + backoff_.text());
        // A stop ends the wait early and is checked at the head of the loop.
        (void)backoff_.wait(stop_);
        continue;
      }
      logger().info("Connecting to Slack Socket Mode...");
      // The address is wiped right after this call and before its result is checked, so both the
      // success and the failure path leave no copy in url.
      auto connection = base::WebSocketClient::connect(*url, {}, stop_);
      extensions::wipe_text(*url);  // the address carries a one-time ticket
      if (!connection) {
        if (stop_.stop_requested()) return true;
        logger().warn("Slack WebSocket connection failed: " + connection.error().text() +
                      ", retrying in " + backoff_.text());
        // A stop ends the wait early and is checked at the head of the loop.
        (void)backoff_.wait(stop_);
        continue;
      }
      // Reset only when a connection is up, so failed address requests and failed connects add to
      // the same backoff.
      backoff_.reset();
      logger().info("Slack Socket Mode connected");
      if (!read_events(**connection)) return false;
      // Releases the old socket before the pause, so it is not held open while waiting to
      // reconnect.
      connection->reset();
      if (stop_.stop_requested()) return true;
      logger().warn("Slack: reconnecting in " + backoff_.text());
      // A stop ends the wait early and is checked at the head of the loop.
      (void)backoff_.wait(stop_);
    }
  }

  // What the reading loop does after an envelope.
  enum class Step { Next, Reconnect, End };

  // An events envelope: acknowledged, its event parsed and passed on once. A failed ack
  // reconnects; a stop or the bridge gone ends the loop.
  Step handle_events_api(base::WebSocketClient& socket, const json& envelope) {
    auto envelope_id = json_text(json_member(envelope, "envelope_id"));
    if (envelope_id && !envelope_id->empty()) {
      // The ack goes out before parsing and delivery because delivery can wait indefinitely for
      // room in the stream, and Slack would send the envelope again meanwhile. If the ack fails,
      // nothing has been recorded in delivered_ yet, so the redelivered envelope still counts as
      // new.
      if (auto acked = socket.send_text(json{{"envelope_id", *envelope_id}}.dump()); !acked) {
        logger().error("Slack: failed to send ack: " + acked.error().text());
        return Step::Reconnect;
      }
    }
    static const json kNull;
    // json_member accepts the pointer of another lookup, so a missing payload ends up as a null
    // event. It is replaced by a null JSON value because parse_slack_event takes a reference, and
    // an event without a type is ignored there.
    const json* event = json_member(json_member(envelope, "payload"), "event");
    auto message =
        parse_slack_event(event ? *event : kNull, state_->bot_user_id, state_->allowed_channels,
                          state_->active_threads, state_->auto_thread_reply);
    if (!message) return Step::Next;
    // One post arrives as a message and again as a mention, and Slack redelivers an
    // envelope it thinks was not acknowledged: each post is answered once. An edit is
    // answered when it changed the words (an edit that only adds a link preview is not).
    const bool edit = json_text(json_member(event, "subtype")) == "message_changed";
    // The platform_id is the channel, so the key pairs channel and post time: channel C1 and ts
    // 5.1 give "C1:5.1". Two channels may carry the same ts without clashing.
    const std::string post = message->sender.platform_id + ":" + message->platform_message_id;
    // Hashing keeps the key short for long texts. The hash need only agree within one process,
    // since delivered_ is held in memory.
    const std::string words =
        post + ":" + std::to_string(std::hash<std::string>{}(content_debug_text(message->content)));
    bool fresh = true;
    // A post without a ts carries the id "0"; such posts would share one key per channel, so they
    // skip the check and always pass.
    if (message->platform_message_id != "0") {
      // A new post records both keys. Say "hi" arrives as C1:5.1: the mention event for it finds
      // "C1:5.1" and is dropped. An edit that still reads "hi" finds the key with the words and is
      // dropped too, while an edit to "hello" makes a new key and is delivered.
      fresh = delivered_.first_sight(edit ? words : post);
      if (!edit) (void)delivered_.first_sight(words);
    }
    if (!fresh) {
      logger().debug("Slack: ignoring repeated event for message " + message->platform_message_id);
      return Step::Next;
    }
    logger().debug("Slack message from " + message->sender.display_name + ": " +
                   content_debug_text(message->content));
    // Blocks until the stream has room, and no further frames are read meanwhile.
    auto sent = stream_->send(std::move(*message), base::kWaitForever, stop_);
    if (!sent) {
      // On a stop the socket is closed explicitly; when the stream's reader is gone, returning End
      // lets the connection be released with its owner in connect_and_read.
      if (sent.error() == base::WaitError::stopped) socket.close();
      return Step::End;
    }
    return Step::Next;
  }

  // The envelopes of one connection; false when the loop must end at once (a stop while
  // connected, or the bridge gone).
  bool read_events(base::WebSocketClient& socket) {
    using Kind = base::WebSocketEvent::Kind;
    while (true) {
      // There is no read timeout: the call returns on a frame, on the end of the connection or on
      // a stop.
      base::WebSocketEvent frame = socket.read(base::kWaitForever, stop_);
      switch (frame.kind) {
        case Kind::stopped:
          socket.close();
          return false;
        case Kind::timed_out:
        case Kind::binary:
          // Goes back to the while loop, not just out of the switch; the text case alone breaks
          // out to the parsing below.
          continue;
        case Kind::ended:
          logger().info("Slack WebSocket closed");
          return true;
        case Kind::error:
          logger().warn("Slack WebSocket error: " + frame.data);
          return true;
        case Kind::closed:
          logger().info("Slack Socket Mode closed by server");
          return true;
        case Kind::text:
          break;
      }
      json envelope;
      try {
        envelope = base::parse_json_or_throw(frame.data);
      } catch (const json::exception& error) {
        logger().warn(std::string("Slack: failed to parse message: ") + error.what());
        // One unreadable frame is skipped and the connection kept.
        continue;
      }
      std::string type = json_text(json_member(envelope, "type")).value_or("");
      if (type == "hello") {
        logger().debug("Slack Socket Mode hello received");
      } else if (type == "events_api") {
        // A switch inside the loop, so continue reads the next frame, while the two returns tell
        // connect_and_read to reconnect (true) or to finish (false).
        switch (handle_events_api(socket, envelope)) {
          case Step::Next:
            continue;
          case Step::Reconnect:
            return true;
          case Step::End:
            return false;
        }
      } else if (type == "disconnect") {
        logger().info("Slack disconnect request: " +
                      json_text(json_member(envelope, "reason")).value_or("unknown"));
        // Slack announces that it will drop this connection; returning true makes the caller open
        // a new one after the usual pause.
        return true;
      } else {
        logger().debug("Slack envelope type: " + type);
      }
    }
  }

  std::shared_ptr<SlackAdapter::State> state_;
  SharedMessageStream stream_;
  std::stop_token stop_;
  ReconnectBackoff backoff_;
  // Kept beside the backoff and not inside read_events, so an envelope delivered again on a new
  // connection is still recognised.
  RecentIds delivered_;
};

// The wait a rate-limited answer asks for (its Retry-After seconds), bounded.
std::chrono::milliseconds retry_wait(const SlackAdapter::State& state,
                                     const base::HttpResponse& response) {
  // One second is the wait when the header is missing, is not a number or is negative.
  std::int64_t seconds = 1;
  if (auto header = response.header("Retry-After")) {
    if (auto parsed = parse_i64(*header); parsed && *parsed >= 0) seconds = *parsed;
  }
  // The seconds are capped at 3600 before the multiplication, so a huge header value cannot
  // overflow. A value of 30 gives 30000 ms and 99999 gives 3600000 ms; max_retry_wait may then
  // lower either.
  return std::min(std::chrono::milliseconds(std::min<std::int64_t>(seconds, 3600) * 1000),
                  state.settings.max_retry_wait);
}

// Posts the text piece by piece in order. A transport failure or an answer that is not JSON
// returns at once, leaving earlier pieces posted and later ones unsent. A refusal by Slack is
// remembered in lost, and the remaining pieces are still tried before the error is returned.
AdapterResult post_message(const SlackAdapter::State& state, const std::string& channel,
                           std::string_view text, std::optional<std::string_view> thread_ts) {
  bool lost = false;
  for (std::string_view piece : split_message(text, kMessageLimit)) {
    json body = {{"channel", channel},
                 {"text", piece},
                 {"unfurl_links", state.unfurl_links},
                 {"unfurl_media", state.unfurl_links}};
    if (thread_ts) body["thread_ts"] = *thread_ts;
    // Built once per piece, so a retry sends exactly the same body.
    const std::string payload = body.dump();
    for (int attempt = 0;; ++attempt) {
      auto response = http_json("POST", state.method_url("chat.postMessage"), payload,
                                state.settings.request_timeout, bearer(state.bot_token));
      if (!response)
        return std::unexpected(ChannelError::connect(state.masked(response.error().message)));
      // Attempts 0 and 1 may wait and retry, which makes three tries per piece at most. A third
      // 429 falls through and is judged by its body like other answers.
      if (response->status == 429 && attempt < 2) {
        auto wait = retry_wait(state, *response);
        logger().warn("Slack rate limited, retrying in " + std::to_string(wait.count()) + "ms");
        std::this_thread::sleep_for(wait);
        continue;
      }
      auto answer = answer_json("chat.postMessage", response->body);
      if (!answer) return std::unexpected(answer.error());
      if (!json_is_true(json_member(*answer, "ok"))) {
        logger().warn("Slack chat.postMessage failed: " + error_member(*answer, "unknown"));
        lost = true;
      }
      break;
    }
  }
  // A piece Slack finally refused makes the reply a failed one, never a sent one.
  if (lost) return std::unexpected(ChannelError::peer("Slack refused the message"));
  return {};
}

// The returned view points into content or at a string literal, so content must outlive its use;
// send and send_in_thread hold it as a parameter for the whole call.
std::string_view reply_text(const ChannelContent& content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return text ? std::string_view(text->text) : std::string_view("(Unsupported content type)");
}

}  // namespace

// Adds the thread or renews its time. parse_slack_event calls it when the bot is mentioned inside
// a thread.
void SlackThreads::touch(const std::string& thread_ts, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(thread_ts, now);
}

// Renews a thread that is already remembered and never adds one; the result says whether it was
// known. Lookup and update share one lock, so prune cannot remove the entry between them.
bool SlackThreads::refresh(const std::string& thread_ts, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(thread_ts);
  if (it == entries_.end()) return false;
  it->second = now;
  return true;
}

// Drops entries whose last activity is ttl or more ago: with a ttl of 24 hours, one touched 23
// hours ago stays and one touched exactly 24 hours ago goes. A ttl of zero empties the map on each
// run.
void SlackThreads::prune(Clock::duration ttl, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    // An entry stamped later than now counts as age zero instead of giving a negative age.
    auto age = now > entry.second ? now - entry.second : Clock::duration::zero();
    return age >= ttl;
  });
}

std::size_t SlackThreads::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Turns a message or app_mention event into a ChannelMessage, or returns nullopt for what should
// not be answered. It also has a side effect: a mention in a thread, or a further post in a
// remembered one, renews that thread in active_threads. This happens before the caller checks for
// repeats, so a repeated event renews it as well.
std::optional<ChannelMessage> parse_slack_event(const json& event, const TextSlot& bot_user_id,
                                                const std::vector<std::string>& allowed_channels,
                                                SlackThreads& active_threads,
                                                bool auto_thread_reply) {
  std::string type = json_text(json_member(event, "type")).value_or("");
  if (type != "message" && type != "app_mention") return std::nullopt;
  // An edit carries the edited message inside the event and is taken like a new one; bot
  // posts, joins, file shares, deletions and the other subtypes are not messages to answer.
  const json* msg_ptr = &event;
  bool edit = false;
  if (auto subtype = json_text(json_member(event, "subtype"))) {
    if (*subtype != "message_changed") return std::nullopt;
    msg_ptr = json_member(event, "message");
    if (!msg_ptr) return std::nullopt;
    edit = true;
  }
  const json& msg = *msg_ptr;
  // For an edit this looks at the edited message inside the event, not at the event around it.
  if (json_member(msg, "bot_id")) return std::nullopt;
  auto user = json_text(json_member(msg, "user"));
  // An edit event may name the user at either level; the inner message is preferred.
  if (!user) user = json_text(json_member(event, "user"));
  if (!user) return std::nullopt;
  // Skips the bot's own posts, which would otherwise make it answer itself. Until bot_user_id is
  // set nothing is filtered here, so start sets it before the receiver runs.
  if (auto own = bot_user_id.get(); own && *own == *user) return std::nullopt;
  auto channel = json_text(json_member(event, "channel"));
  if (!channel) return std::nullopt;
  // An empty list admits every channel.
  if (!allowed_channels.empty() &&
      std::ranges::find(allowed_channels, *channel) == allowed_channels.end()) {
    return std::nullopt;
  }
  std::string text = json_text(json_member(msg, "text")).value_or("");
  if (text.empty()) return std::nullopt;
  auto event_ts = json_text(json_member(event, "ts"));
  // For an edit the inner ts is that of the original post, which lets the caller match the edit to
  // the post it already delivered. The event's own ts is the fallback, then "0".
  std::string ts = (edit ? json_text(json_member(msg, "ts")) : std::nullopt)
                       .or_else([&] { return event_ts; })
                       .value_or("0");

  ChannelMessage message;
  message.channel = ChannelType::of(ChannelType::Kind::Slack);
  message.platform_message_id = ts;
  // Replies are addressed by platform_id, and Slack posts go to a channel, so the channel stands
  // here and the user id is kept as the display name.
  message.sender.platform_id = *channel;
  message.sender.display_name = *user;
  message.timestamp = std::chrono::system_clock::now();
  // A ts is seconds, a dot and a sequence part: "1700000000.000200" is cut at position 10 and read
  // as 1700000000. Without a dot the whole text is read, and if that fails the current time set
  // above stays.
  if (auto seconds = parse_i64(std::string_view(ts).substr(0, ts.find('.')))) {
    if (auto when = base::from_unix_seconds(*seconds)) message.timestamp = *when;
  }
  message.is_group = true;
  auto thread_ts = json_text(json_member(msg, "thread_ts"));
  if (!thread_ts) thread_ts = json_text(json_member(event, "thread_ts"));
  // A post outside a thread uses its own ts, so handing this id to send_in_thread opens a thread
  // under that post.
  message.thread_id = thread_ts.value_or(ts);
  if (type == "app_mention") message.metadata.emplace(std::string(kMetaWasMentioned), true);
  bool mentioned = false;
  if (auto bot_id = bot_user_id.get()) {
    // Slack writes a mention in the text as the user id in angle brackets, for example <@U123>.
    // The test matters for plain message events, which unlike app_mention do not say that the bot
    // was meant.
    if (text.find("<@" + *bot_id + ">") != std::string::npos) {
      mentioned = true;
      message.metadata.insert_or_assign(std::string(kMetaWasMentioned), true);
      if (thread_ts) active_threads.touch(*thread_ts);
    }
  }
  // In a remembered thread a post counts as a mention without naming the bot. The refresh stands
  // last because it changes the entry: it runs only when the other conditions hold, and each such
  // post extends the thread's life.
  if (!mentioned && auto_thread_reply && thread_ts && active_threads.refresh(*thread_ts)) {
    message.metadata.insert_or_assign(std::string(kMetaWasMentioned), true);
  }
  if (text.starts_with('/')) {
    message.content.value = split_slash_command(text);
  } else {
    message.content = ChannelContent::text(std::move(text));
  }
  return message;
}

// Makes no request; the tokens are first tried in start.
SlackAdapter::SlackAdapter(extensions::SecretText app_token, extensions::SecretText bot_token,
                           std::vector<std::string> allowed_channels, bool auto_thread_reply,
                           std::uint64_t thread_ttl_hours, bool unfurl_links,
                           SlackSettings settings)
    : state_(std::make_shared<State>()) {
  state_->app_token = std::move(app_token);
  state_->bot_token = std::move(bot_token);
  state_->allowed_channels = std::move(allowed_channels);
  state_->auto_thread_reply = auto_thread_reply;
  // A century is as good as for ever, and stays within what the clock's durations hold.
  constexpr std::uint64_t kMaxHours = std::uint64_t{24} * 365 * 100;
  // The cap is 24 * 365 * 100 = 876000 hours, about 3.15e18 nanoseconds, below the 9.22e18 that a
  // signed 64-bit count holds. Larger values are lowered to it.
  state_->thread_ttl = std::chrono::hours(std::min(thread_ttl_hours, kMaxHours));
  state_->unfurl_links = unfurl_links;
  while (settings.api_base.ends_with('/')) settings.api_base.pop_back();
  state_->settings = std::move(settings);
}

// Requests the stop before joining, since both threads run until their token is stopped. The
// request reaches them through the callback in run_link_, which must therefore still be in place
// here.
SlackAdapter::~SlackAdapter() {
  state_->shutdown.request_stop();
  if (receiver_.joinable()) receiver_.join();
  if (expiry_.joinable()) expiry_.join();
}

// Checks the bot token first and starts the tasks only if that succeeds. A failed check returns
// before an earlier run is touched, so that run goes on. After a success the old run is stopped
// and joined, and a new stream is returned.
ChannelResult<SharedMessageStream> SlackAdapter::start() {
  State& state = *state_;
  auto response = http_json("POST", state.method_url("auth.test"), {},
                            state.settings.request_timeout, bearer(state.bot_token));
  if (!response)
    return std::unexpected(ChannelError::connect(state.masked(response.error().message)));
  auto answer = answer_json("auth.test", response->body);
  if (!answer) return std::unexpected(answer.error());
  if (!json_is_true(json_member(*answer, "ok"))) {
    return std::unexpected(
        ChannelError::peer("Slack auth.test failed: " + error_member(*answer, "unknown error")));
  }
  std::string user_id = json_text(json_member(*answer, "user_id")).value_or("unknown");
  // Set before the receiver starts, because parse_slack_event needs it to skip the bot's own posts
  // and to spot mentions.
  state.bot_user_id.set(user_id);
  logger().info("Slack bot authenticated (user_id: " + user_id + ")");

  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  // The old link goes first, then the old run is stopped and both threads are joined, so two
  // receivers never run at once. run_ gets a new source because a stop once requested cannot be
  // taken back.
  run_link_.reset();
  run_.request_stop();
  if (receiver_.joinable()) receiver_.join();
  if (expiry_.joinable()) expiry_.join();
  run_ = std::stop_source();
  expiry_ = std::jthread([state = state_, stop = run_.get_token()] {
    // Prunes once at the start and then after each expiry_period; a stop during the pause ends the
    // thread without another prune.
    do {
      state->active_threads.prune(state->thread_ttl);
    } while (pause_unless_stopped(state->settings.expiry_period, stop));
  });
  receiver_ = std::jthread([state = state_, stream, stop = run_.get_token()] {
    SocketModeLoop(state, stream, stop).run();
  });
  // The adapter's stop (or its release) ends both tasks.
  run_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      state.shutdown.get_token(), [source = run_]() mutable { source.request_stop(); });
  return stream;
}

AdapterResult SlackAdapter::send(const ChannelUser& user, ChannelContent content) {
  // Posts to the channel itself, since no thread is given.
  return post_message(*state_, user.platform_id, reply_text(content), std::nullopt);
}

AdapterResult SlackAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                           std::string_view thread_id) {
  return post_message(*state_, user.platform_id, reply_text(content), thread_id);
}

// Requests the stop without waiting for the threads; the destructor or the next start joins them.
// The request on shutdown is lasting, so tasks started afterwards are stopped too.
AdapterResult SlackAdapter::stop() {
  state_->shutdown.request_stop();
  return {};
}

const TextSlot& SlackAdapter::bot_user_id() const {
  return state_->bot_user_id;
}

// The reference points into state_, so it is valid while the adapter lives, and the two threads
// may change the contents meanwhile.
const SlackThreads& SlackAdapter::active_threads() const {
  return state_->active_threads;
}

}  // namespace velmiros::channels
