// The Nostr adapter: the events it sends, the relay tasks that read the subscription, and the
// taking in of received events.
#include "velmiros/channels/nostr/nostr_adapter.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/nostr/nostr_keys.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

// Receives on one thread per relay and sends over short-lived connections of its own. start
// derives the public key, makes one message stream and launches a task for each relay, which
// connects, subscribes and reads, reconnecting with backoff until a stop or a closed stream. The
// tasks of one start share the stream, a counter and the set of seen events, so duplicates from
// several relays are filtered and the last task to end closes the stream. Sending signs one event
// per text part and offers it to the relays in turn.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::nostr");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";

struct RelayTask {
  std::string relay;
  std::string pubkey;
  NostrSettings settings;
  std::stop_token shutdown;
  std::shared_ptr<NostrSeenEvents> seen;
  SharedMessageStream messages;
  // Counts the relay tasks of one start that have not ended; the one that brings it to zero closes
  // the stream.
  std::shared_ptr<std::atomic<int>> running;
};

enum class ReadEnd { Reconnect, Shutdown, StreamGone };

// Reads one connection until it ends, telling the caller whether to reconnect. Timeouts and binary
// messages just lead to the next read.
ReadEnd read_relay(RelayTask& task, base::WebSocketClient& socket) {
  while (true) {
    auto event = socket.read(task.settings.read_slice, task.shutdown);
    switch (event.kind) {
      case base::WebSocketEvent::Kind::stopped:
        logger().info("Nostr: relay " + task.relay + " shutting down");
        // Best effort: the relay drops the subscription with the connection anyway.
        (void)socket.send_text(R"(["CLOSE",")" + std::string(kNostrSubscription) + "\"]");
        return ReadEnd::Shutdown;
      case base::WebSocketEvent::Kind::timed_out:
      case base::WebSocketEvent::Kind::binary:
        continue;
      case base::WebSocketEvent::Kind::ended:
        logger().info("Nostr: relay " + task.relay + " stream ended");
        return ReadEnd::Reconnect;
      case base::WebSocketEvent::Kind::error:
        logger().warn("Nostr: relay " + task.relay + " read error: " + event.data);
        return ReadEnd::Reconnect;
      case base::WebSocketEvent::Kind::closed:
        return ReadEnd::Reconnect;
      case base::WebSocketEvent::Kind::text:
        break;
    }
    auto message = nostr_take_in(event.data, task.pubkey, task.relay, *task.seen);
    if (!message) continue;
    auto queued = task.messages->send(std::move(*message), base::kWaitForever, task.shutdown);
    // After a stop the loop goes on to the next read, which sees the same token, sends CLOSE and
    // returns Shutdown.
    if (!queued && queued.error() == base::WaitError::closed) return ReadEnd::StreamGone;
  }
}

void run_relay_subscription(RelayTask task) {
  ReconnectBackoff backoff(task.settings.backoff_unit);
  base::WebSocketOptions options;
  options.connect_timeout = task.settings.connect_timeout;
  // 1 << 20 is 1048576, so a relay message may have up to 1 MiB.
  options.max_message_bytes = std::size_t{1} << 20;
  while (true) {
    // The results of the backoff waits are ignored below because a stop during one is caught here.
    if (task.shutdown.stop_requested()) {
      logger().info("Nostr: relay " + task.relay + " loop stopped");
      break;
    }
    auto socket = base::WebSocketClient::connect(task.relay, options, task.shutdown);
    if (!socket) {
      logger().warn("Nostr: relay " + task.relay + " connection failed: " + socket.error().text() +
                    ", retrying in " + backoff.text());
      backoff.wait(task.shutdown);
      continue;
    }
    logger().info("Nostr: connected to relay " + task.relay);
    // A completed connection is enough to reset the delay, even if the subscription then fails.
    backoff.reset();
    // A subscription lives only as long as its connection, so it is requested anew after each
    // connect.
    if (!(*socket)->send_text(nostr_subscription_request(task.pubkey))) {
      logger().warn("Nostr: failed to send REQ to " + task.relay);
      backoff.wait(task.shutdown);
      continue;
    }
    ReadEnd end = read_relay(task, **socket);
    // Every end leaves the loop by break, not return, because the counter below must still be
    // lowered; otherwise the stream would stay open.
    if (end != ReadEnd::Reconnect) break;
    if (task.shutdown.stop_requested()) {
      logger().info("Nostr: relay " + task.relay + " loop stopped");
      break;
    }
    logger().warn("Nostr: reconnecting to " + task.relay + " in " + backoff.text());
    backoff.wait(task.shutdown);
  }
  // The stream ends with the last relay task of its start.
  if (--*task.running == 0) task.messages->close();
}

}  // namespace

// Lookup and insertion happen in one step under the lock, so of two relay threads bringing the
// same event at once, just one gets true.
bool NostrSeenEvents::first_sight(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!ids_.insert(id).second) return false;
  // Memory is bounded by emptying the whole set when it passes the limit; remembering then starts
  // anew, without the id just added.
  if (ids_.size() > kNostrSeenLimit) ids_.clear();
  return true;
}

std::string nostr_subscription_request(std::string_view pubkey) {
  // The filter becomes {"#p":[pubkey],"kinds":[4],"limit":0}: direct messages tagged with this
  // key, with limit 0 asking for no stored events, only new ones.
  nlohmann::json filter = {{"#p", {std::string(pubkey)}}, {"kinds", {4}}, {"limit", 0}};
  return nlohmann::json::array({"REQ", kNostrSubscription, filter}).dump();
}

std::optional<ChannelMessage> nostr_take_in(std::string_view frame, std::string_view own_pubkey,
                                            std::string_view relay, NostrSeenEvents& seen) {
  auto value = base::parse_json_or_discarded(frame);
  // An event frame is ["EVENT", subscription id, event], so the event sits at index 2. Other relay
  // messages, such as EOSE or NOTICE, are dropped, and the empty test must precede value[0].
  if (!value.is_array() || value.empty() || value[0] != "EVENT" || value.size() < 3) {
    return std::nullopt;
  }
  const auto& event = value[2];
  // Only an event that is what it says (its id its own hash, its signature its key's) is read.
  if (!nostr_event_valid(event)) return std::nullopt;
  // Recorded only after validation, so an invalid event carrying a real event's id cannot cause
  // the real one to be skipped. The unguarded get calls from here on also rely on the types
  // checked there.
  if (!seen.first_sight(event["id"].get<std::string>())) return std::nullopt;
  std::string pubkey = event["pubkey"].get<std::string>();
  if (pubkey == own_pubkey) return std::nullopt;
  std::string content = event["content"].get<std::string>();
  if (content.empty()) return std::nullopt;
  // A kind too large for the signed type becomes 0 instead of wrapping: 18446744073709551615 would
  // otherwise turn into -1.
  std::int64_t kind =
      event["kind"].is_number_unsigned() &&
              event["kind"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
          ? 0
          : event["kind"].get<std::int64_t>();
  ChannelMessage message;
  message.channel = ChannelType::custom_named("nostr");
  message.platform_message_id = event["id"].get<std::string>();
  message.sender = ChannelUser{pubkey, pubkey.substr(0, 8) + "...", std::nullopt};
  if (content.starts_with('/')) {
    message.content = ChannelContent{parse_slash_command(content)};
  } else {
    message.content = ChannelContent::text(std::move(content));
  }
  message.timestamp = std::chrono::system_clock::now();
  // Kind 4 is a direct message; any other kind is marked as group traffic.
  message.is_group = kind != 4;
  message.metadata["pubkey"] = pubkey;
  message.metadata["kind"] = kind;
  message.metadata["relay"] = std::string(relay);
  message.metadata.emplace(kMetaSenderUserId, pubkey);
  return message;
}

NostrAdapter::NostrAdapter(extensions::SecretText private_key, std::vector<std::string> relays,
                           NostrSettings settings)
    : private_key_(std::move(private_key)), relays_(std::move(relays)), settings_(settings) {}

NostrAdapter::~NostrAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> NostrAdapter::start() {
  auto keys = NostrKeys::from_private_key(private_key_.view());
  if (!keys) return std::unexpected(keys.error());
  logger().info("Nostr adapter starting (pubkey: " + keys->public_key().substr(0, 16) + "...)");
  if (relays_.empty())
    return std::unexpected(ChannelError::config("Nostr: no relay URLs configured"));
  auto messages = std::make_shared<MessageStream>(kMessageStreamCapacity);
  // The count is complete before the first thread starts. Counting up per thread would let a task
  // that ended early reach zero and close the stream while others were still being launched.
  auto running = std::make_shared<std::atomic<int>>(static_cast<int>(relays_.size()));
  std::lock_guard lock(tasks_mutex_);
  for (const auto& relay : relays_) {
    RelayTask task{relay, keys->public_key(), settings_, shutdown_.get_token(),
                   seen_, messages,           running};
    tasks_.emplace_back(
        [task = std::move(task)]() mutable { run_relay_subscription(std::move(task)); });
  }
  return messages;
}

// Returns the finished ["EVENT", event] frame, or an empty string if the private key cannot be
// read. The keys are derived for each call and wiped when it returns.
std::string NostrAdapter::build_event_message(std::string_view recipient,
                                              std::string_view content) const {
  auto keys = NostrKeys::from_private_key(private_key_.view());
  if (!keys) return {};
  nlohmann::json event = {
      {"content", std::string(content)},
      {"created_at",
       static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count())},
      {"kind", 4},
      {"pubkey", keys->public_key()},
      {"tags", nlohmann::json::array({nlohmann::json::array({"p", std::string(recipient)})})}};
  // The id hashes the five fields above, so they must be final by now, and the signature covers
  // the id. Changing a field after this point would make relays and receivers reject the event.
  auto id = nostr_event_id(event);
  event["id"] = lower_hex(id.data(), id.size());
  event["sig"] = keys->sign(id);
  // Invalid UTF-8 is replaced instead of throwing. nostr_event_id serialises with the same
  // handler, so the hashed text and the sent text agree.
  return nlohmann::json::array({"EVENT", event})
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Connects anew for each part and relay, all on the caller's thread: three parts and two relays
// make six connections, one after another.
void NostrAdapter::publish_to_relays(std::string_view recipient, std::string_view text) const {
  base::WebSocketOptions options;
  options.connect_timeout = settings_.connect_timeout;
  for (auto chunk : split_message(text, kNostrSplitLimit)) {
    std::string message = build_event_message(recipient, chunk);
    // An empty message means an unusable key, which would fail the remaining parts too.
    if (message.empty()) return;
    for (const auto& relay : relays_) {
      auto socket = base::WebSocketClient::connect(relay, options);
      if (!socket) {
        logger().warn("Nostr: failed to connect to relay " + relay + ": " + socket.error().text());
        continue;
      }
      // Whether the relay took it is not awaited.
      (void)(*socket)->send_text(message);
    }
  }
}

// Relay failures are logged and not returned, so success here means that sending was attempted.
AdapterResult NostrAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  publish_to_relays(user.platform_id, text ? std::string_view(text->text) : kUnsupported);
  return {};
}

AdapterResult NostrAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
