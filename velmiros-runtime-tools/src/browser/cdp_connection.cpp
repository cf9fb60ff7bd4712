// The DevTools connection: a reader thread that owns the WebSocket, writes the queued command
// frames and hands each reply to the command waiting for its id.
#include "velmiros/runtime/browser/cdp_connection.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/concurrency/oneshot.hpp"
#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime::browser {
namespace {

using Json = nlohmann::json;
using Outcome = BrowserResult<Json>;
using WriteOutcome = std::expected<void, std::string>;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::browser");
  return log;
}

// A screenshot reply carries the whole picture in one frame; the client's limit must admit it.
constexpr std::size_t kMaxCdpMessageBytes = std::size_t{64} << 20;
// The reader's read is woken by every queued frame and by the release; this only bounds it.
constexpr std::chrono::milliseconds kReadSlice{std::chrono::seconds(60)};
// The client's own send time-out ends a write first; this only bounds the wait for the reader.
constexpr std::chrono::milliseconds kWriteWait{std::chrono::seconds(30)};

struct Outgoing {
  std::string frame;
  base::OneShotSender<WriteOutcome> done;
};

std::optional<std::uint64_t> reply_id(const Json& frame) {
  auto found = frame.find("id");
  if (found == frame.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

Outcome reply_outcome(Json& frame) {
  if (auto error = frame.find("error"); error != frame.end()) {
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        return std::unexpected(BrowserError::peer(message->get<std::string>()));
      }
    }
    return std::unexpected(BrowserError::peer(std::string(kCdpErrorText)));
  }
  if (auto result = frame.find("result"); result != frame.end()) return std::move(*result);
  return Json(nullptr);
}

}  // namespace

struct CdpConnection::Shared {
  std::unique_ptr<base::WebSocketClient> client;  // the reader thread's alone once it runs
  CdpTimeouts timeouts;
  base::ConcurrentMap<std::uint64_t, base::OneShotSender<Outcome>> pending;

  std::mutex mutex;
  std::condition_variable_any frame_queued;
  std::deque<Outgoing> outgoing;
  // Set while the reader waits for a frame: a queued command wakes it through this.
  std::shared_ptr<std::stop_source> read_wake;

  std::mutex handler_mutex;
  std::function<void(const Json&)> on_event;

  std::jthread reader;  // last: stopped and joined before the rest goes

  // Queues one frame for the reader thread, which writes it before its next read.
  void queue(std::string frame) {
    auto [done, written] = base::make_oneshot<WriteOutcome>();
    std::lock_guard lock(mutex);
    outgoing.push_back({std::move(frame), std::move(done)});
    if (read_wake) read_wake->request_stop();
    frame_queued.notify_one();
  }

  // Queues one frame for the reader thread and waits until it has been written.
  WriteOutcome write(std::string frame) {
    auto [done, written] = base::make_oneshot<WriteOutcome>();
    {
      std::lock_guard lock(mutex);
      outgoing.push_back({std::move(frame), std::move(done)});
      if (read_wake) read_wake->request_stop();
    }
    frame_queued.notify_one();
    auto outcome = written.recv(kWriteWait);
    if (!outcome) return std::unexpected(std::string("the connection was released"));
    return std::move(*outcome);
  }

  void write_queued() {
    std::deque<Outgoing> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(outgoing);
    }
    for (auto& item : batch) {
      auto sent = client->send_text(item.frame);
      // A sender that gave up waiting has dropped its end; nothing to tell it.
      (void)item.done.send(sent ? WriteOutcome{}
                                : WriteOutcome(std::unexpect, sent.error().text()));
    }
  }

  void deliver(std::string_view text) {
    Json frame = base::parse_json_or_discarded(text);
    if (!frame.is_object()) return;
    auto id = reply_id(frame);
    if (!id) {
      std::lock_guard lock(handler_mutex);
      if (on_event && frame.contains("method")) on_event(frame);
      return;
    }
    auto waiting = pending.remove(*id);
    if (!waiting) return;  // given up already, or never issued
    // The command may have timed out since the removal; its outcome is then dropped.
    (void)waiting->send(reply_outcome(frame));
  }

  // One read; false once the stream gives nothing more.
  bool read_one(const std::stop_token& stop) {
    auto wake = std::make_shared<std::stop_source>();
    {
      std::lock_guard lock(mutex);
      if (!outgoing.empty()) return true;
      read_wake = wake;
    }
    base::WebSocketEvent event;
    {
      std::stop_callback released(stop, [wake] { wake->request_stop(); });
      event = client->read(kReadSlice, wake->get_token());
    }
    {
      std::lock_guard lock(mutex);
      read_wake.reset();
    }
    switch (event.kind) {
      case base::WebSocketEvent::Kind::text:
        deliver(event.data);
        return true;
      case base::WebSocketEvent::Kind::error:
        logger().debug("CDP WebSocket read error: " + event.data);
        return false;
      case base::WebSocketEvent::Kind::closed:
      case base::WebSocketEvent::Kind::ended:
        return false;
      case base::WebSocketEvent::Kind::binary:
      case base::WebSocketEvent::Kind::timed_out:
      case base::WebSocketEvent::Kind::stopped:
        return true;
    }
    return true;
  }

  // The reader: replies until the stream ends, then only the writes (which then fail at once
  // with the client's text), until the connection is released.
  void run(const std::stop_token& stop) {
    bool reading = true;
    while (!stop.stop_requested()) {
      write_queued();
      if (reading) {
        reading = read_one(stop);
        continue;
      }
      std::unique_lock lock(mutex);
      frame_queued.wait(lock, stop, [this] { return !outgoing.empty(); });
    }
  }
};

CdpConnection::CdpConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

CdpConnection::~CdpConnection() {
  shared_->reader.request_stop();
  if (shared_->reader.joinable()) shared_->reader.join();
}

BrowserResult<std::unique_ptr<CdpConnection>> connect_cdp_websocket(std::string_view url,
                                                                    const CdpTimeouts& timeouts) {
  base::WebSocketOptions options;
  options.connect_timeout = timeouts.connect;
  options.max_message_bytes = kMaxCdpMessageBytes;
  const auto started = std::chrono::steady_clock::now();
  auto client = base::WebSocketClient::connect(url, options);
  if (!client) {
    if (std::chrono::steady_clock::now() - started >= timeouts.connect) {
      return std::unexpected(
          BrowserError::timeout("CDP WebSocket connect timed out: " + std::string(url)));
    }
    return std::unexpected(
        BrowserError::peer("CDP WebSocket connect failed: " + client.error().text()));
  }
  auto shared = std::make_shared<CdpConnection::Shared>();
  shared->client = std::move(*client);
  shared->timeouts = timeouts;
  shared->reader = std::jthread([raw = shared.get()](std::stop_token stop) { raw->run(stop); });
  return std::unique_ptr<CdpConnection>(new CdpConnection(std::move(shared)));
}

namespace {

std::string command_frame(std::uint64_t id, std::string_view method, const Json& params) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":" +
         Json(std::string(method)).dump(-1, ' ', false, Json::error_handler_t::replace) +
         ",\"params\":" + params.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

}  // namespace

void post_cdp_command(CdpConnection& connection, std::string_view method, const Json& params) {
  connection.shared_->queue(command_frame(connection.next_id_.fetch_add(1), method, params));
}

void set_cdp_event_handler(CdpConnection& connection, std::function<void(const Json&)> handler) {
  std::lock_guard lock(connection.shared_->handler_mutex);
  connection.shared_->on_event = std::move(handler);
}

BrowserResult<Json> send_cdp_command(CdpConnection& connection, std::string_view method,
                                     Json params) {
  auto& shared = *connection.shared_;
  const std::uint64_t id = connection.next_id_.fetch_add(1);
  auto [reply, replied] = base::make_oneshot<Outcome>();
  // Registered before the write, so that a reply that comes at once finds its entry.
  shared.pending.insert(id, std::move(reply));
  if (auto written = shared.write(command_frame(id, method, params)); !written) {
    shared.pending.remove(id);
    return std::unexpected(BrowserError::peer("CDP send failed: " + written.error()));
  }
  auto outcome = replied.recv(shared.timeouts.reply);
  if (!outcome) {
    if (outcome.error() == base::WaitError::closed) {
      return std::unexpected(BrowserError::peer(std::string("CDP response channel closed")));
    }
    shared.pending.remove(id);
    return std::unexpected(BrowserError::timeout(std::string("CDP command timed out")));
  }
  return std::move(*outcome);
}

BrowserResult<Json> evaluate_js(CdpConnection& connection, std::string_view expression) {
  Json params = {
      {"awaitPromise", true}, {"expression", std::string(expression)}, {"returnByValue", true}};
  auto result = send_cdp_command(connection, "Runtime.evaluate", std::move(params));
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->is_object()) return Json(nullptr);
  if (auto details = result->find("exceptionDetails");
      details != result->end() && details->is_object()) {
    auto text = details->find("text");
    if (text != details->end() && text->is_string()) {
      return std::unexpected(BrowserError::peer("JS error: " + text->get<std::string>()));
    }
  }
  auto value = result->find("result");
  if (value == result->end() || !value->is_object()) return Json(nullptr);
  auto inner = value->find("value");
  if (inner == value->end()) return Json(nullptr);
  return std::move(*inner);
}

}  // namespace velmiros::runtime::browser
