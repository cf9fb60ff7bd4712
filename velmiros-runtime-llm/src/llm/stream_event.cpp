// The progress events of a streamed completion or turn and the channel they travel in.
#include "velmiros/runtime/llm/stream_event.hpp"

#include <mutex>

namespace velmiros::runtime {

// Carries stream events from sender to receiver through one shared queue that either end can
// close. StreamChannel::make gives the queue to both ends, the sender holding it inside a shared
// Handle. When the last owner of the Handle lets go, its destructor closes the queue. The receiver
// closes it when destroyed, and an end without a queue answers as closed.
struct StreamEventSender::Handle {
  std::shared_ptr<StreamEventQueue> queue;
  std::function<void()> on_first_send;
  std::once_flag first_send;
  ~Handle() { queue->close(); }

  void note_send() {
    if (on_first_send) std::call_once(first_send, on_first_send);
  }
};

bool StreamEventSender::send(StreamEvent event) const {
  if (!handle_) return false;
  // The hook runs before the event is queued, so it has fired even when this send then fails;
  // call_once keeps it to one run across threads.
  handle_->note_send();
  return handle_->queue->send(std::move(event), kSendWait).has_value();
}

std::expected<void, base::WaitError> StreamEventSender::try_send(StreamEvent event) const {
  if (!handle_) return std::unexpected(base::WaitError::closed);
  handle_->note_send();
  return handle_->queue->try_send(std::move(event));
}

StreamEventReceiver::~StreamEventReceiver() {
  if (queue_) queue_->close();
}

StreamEventReceiver& StreamEventReceiver::operator=(StreamEventReceiver&& other) noexcept {
  if (this != &other) {
    // The queue being replaced is closed as in the destructor, unless both receivers hold the same
    // one, which must stay open.
    if (queue_ && queue_ != other.queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

std::expected<StreamEvent, base::WaitError> StreamEventReceiver::recv(
    std::chrono::milliseconds timeout, std::stop_token stop) {
  if (!queue_) return std::unexpected(base::WaitError::closed);
  return queue_->recv(timeout, std::move(stop));
}

std::expected<StreamEvent, base::WaitError> StreamEventReceiver::try_recv() {
  if (!queue_) return std::unexpected(base::WaitError::closed);
  return queue_->try_recv();
}

StreamChannel StreamChannel::make(std::size_t capacity, std::function<void()> on_first_send) {
  auto queue = std::make_shared<StreamEventQueue>(capacity);
  StreamChannel channel;
  channel.sender.handle_ = std::make_shared<StreamEventSender::Handle>();
  channel.sender.handle_->queue = queue;
  channel.sender.handle_->on_first_send = std::move(on_first_send);
  channel.receiver.queue_ = std::move(queue);
  return channel;
}

}  // namespace velmiros::runtime
