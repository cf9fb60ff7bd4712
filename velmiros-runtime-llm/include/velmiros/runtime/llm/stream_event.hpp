// The progress reports of a streamed completion or turn, and the channel they travel in. The
// sender belongs to one call: when the call and every copy of its sender are gone, the channel
// closes for the receiver. Sending is best effort; a driver never fails because nobody reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "velmiros/base/concurrency/bounded_channel.hpp"
#include "velmiros/runtime/llm/completion.hpp"

namespace velmiros::runtime {

namespace stream_events {
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolUseStart {
  std::string id;
  std::string name;
  friend bool operator==(const ToolUseStart&, const ToolUseStart&) = default;
};
struct ToolInputDelta {
  std::string text;  // a piece of the tool call's JSON input
  friend bool operator==(const ToolInputDelta&, const ToolInputDelta&) = default;
};
struct ToolUseEnd {
  std::string id;
  std::string name;
  nlohmann::json input;
  friend bool operator==(const ToolUseEnd&, const ToolUseEnd&) = default;
};
struct ThinkingDelta {
  std::string text;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
struct ContentComplete {
  StopReason stop_reason = StopReason::EndTurn;
  CompletionUsage usage;
  friend bool operator==(const ContentComplete&, const ContentComplete&) = default;
};
struct PhaseChange {
  std::string phase;
  std::optional<std::string> detail;
  friend bool operator==(const PhaseChange&, const PhaseChange&) = default;
};
struct ToolResultReady {
  std::string id;
  std::string name;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultReady&, const ToolResultReady&) = default;
};
// A turn-level record of the streaming turn; drivers only pass it on. Its fields are the
// streaming turn's to define.
struct TurnMetadata {
  nlohmann::json fields;
  friend bool operator==(const TurnMetadata&, const TurnMetadata&) = default;
};
// The agent-language runtime's telemetry, as the streaming turn forwards it.
struct VeskRuntimeTelemetry {
  nlohmann::json telemetry;
  friend bool operator==(const VeskRuntimeTelemetry&, const VeskRuntimeTelemetry&) = default;
};
}  // namespace stream_events

using StreamEvent = std::variant<stream_events::TextDelta, stream_events::ToolUseStart,
                                 stream_events::ToolInputDelta, stream_events::ToolUseEnd,
                                 stream_events::ThinkingDelta, stream_events::ContentComplete,
                                 stream_events::PhaseChange, stream_events::ToolResultReady,
                                 stream_events::TurnMetadata, stream_events::VeskRuntimeTelemetry>;

using StreamEventQueue = base::BoundedChannel<StreamEvent>;

// The sending side. Copies share one handle; the channel closes when the last copy is gone.
// A default-constructed sender sends nowhere.
class StreamEventSender {
 public:
  StreamEventSender() = default;

  // Queues the event, waiting for room at most `kSendWait`; false when it was dropped (the
  // receiver has gone, or did not read in time).
  bool send(StreamEvent event) const;
  // Queues the event only when there is room now: `full` or `closed` otherwise, and the event
  // is dropped.
  std::expected<void, base::WaitError> try_send(StreamEvent event) const;

  static constexpr std::chrono::milliseconds kSendWait{std::chrono::seconds(30)};

 private:
  friend struct StreamChannel;
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// The receiving side. Dropping it closes the channel, so that senders stop waiting.
class StreamEventReceiver {
 public:
  StreamEventReceiver() = default;
  StreamEventReceiver(StreamEventReceiver&&) = default;
  // Closes the channel this receiver held, as dropping it does: `receiver = {}` lets a sender
  // that still has events stop waiting for room that no reader will make.
  StreamEventReceiver& operator=(StreamEventReceiver&& other) noexcept;
  ~StreamEventReceiver();

  // The next event; WaitError::closed once every sender is gone and the queue is empty.
  std::expected<StreamEvent, base::WaitError> recv(
      std::chrono::milliseconds timeout = base::kWaitForever, std::stop_token stop = {});
  std::expected<StreamEvent, base::WaitError> try_recv();

 private:
  friend struct StreamChannel;
  std::shared_ptr<StreamEventQueue> queue_;
};

struct StreamChannel {
  StreamEventSender sender;
  StreamEventReceiver receiver;

  // `on_first_send`, when given, runs once on the thread of the first send, before that event
  // is queued (a reply that starts when the producer first has something to say).
  static StreamChannel make(std::size_t capacity = 1024, std::function<void()> on_first_send = {});
};

}  // namespace velmiros::runtime
