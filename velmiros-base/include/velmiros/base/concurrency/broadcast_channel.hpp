// A broadcast channel: every receiver sees every value sent after it subscribed, from a ring
// of fixed capacity. The ring grows with the values sent until it holds `capacity` of them, so
// a channel little used keeps little. Sending never waits; once full it overwrites the oldest
// value. A receiver that fell
// behind by more than the capacity gets one `lagged` error telling how many values it lost,
// then continues from the oldest value still kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/wait.hpp"

namespace velmiros::base {

struct BroadcastError {
  WaitError kind = WaitError::closed;
  std::uint64_t missed = 0;  // with kind == lagged: how many values were lost
};

template <class T>
class BroadcastChannel {
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable_any cv;
    // Value `sequence` sits at `sequence % capacity`; until the ring is full that is its end.
    std::vector<T> ring;
    std::uint64_t next_sequence = 0;  // of the next value sent
    std::size_t receivers = 0;
    bool closed = false;

    std::uint64_t oldest_kept() const {
      return next_sequence > capacity ? next_sequence - capacity : 0;
    }
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receivers--;
    }

    std::expected<T, BroadcastError> recv(std::chrono::milliseconds timeout,
                                          std::stop_token stop = {}) {
      std::unique_lock lock(state_->mutex);
      auto failed = wait_ready(state_->cv, lock, stop, timeout,
                               [&] { return state_->closed || next_ < state_->next_sequence; });
      if (failed) return std::unexpected(BroadcastError{*failed, 0});
      return take();
    }

    std::expected<T, BroadcastError> try_recv() {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed && next_ >= state_->next_sequence) {
        return std::unexpected(BroadcastError{WaitError::empty, 0});
      }
      return take();
    }

   private:
    friend class BroadcastChannel;
    Receiver(std::shared_ptr<State> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    // With the lock held, and a value waiting or the channel closed.
    std::expected<T, BroadcastError> take() {
      std::uint64_t oldest = state_->oldest_kept();
      if (next_ < oldest) {
        std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return std::unexpected(BroadcastError{WaitError::lagged, missed});
      }
      if (next_ >= state_->next_sequence)
        return std::unexpected(BroadcastError{WaitError::closed, 0});
      return state_->ring[next_++ % state_->capacity];
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit BroadcastChannel(std::size_t capacity)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  // A receiver of every value sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    state_->receivers++;
    return Receiver(state_, state_->next_sequence);
  }

  // Keeps `value` for the receivers and returns how many there are. With none (0: nobody
  // listens) it is not kept, nor copied: a receiver sees only values sent after it subscribed.
  // After close() the value is dropped.
  std::size_t send(const T& value) { return keep(value); }
  std::size_t send(T&& value) { return keep(std::move(value)); }

  // Receivers get the values still kept, then `closed`.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->cv.notify_all();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class V>
  std::size_t keep(V&& value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->receivers == 0) return 0;
    auto& ring = state_->ring;
    if (ring.size() < state_->capacity) {
      if (ring.size() == ring.capacity()) {
        ring.reserve(std::min(state_->capacity, std::max<std::size_t>(16, ring.size() * 2)));
      }
      ring.push_back(std::forward<V>(value));
    } else {
      ring[state_->next_sequence % state_->capacity] = std::forward<V>(value);
    }
    state_->next_sequence++;
    state_->cv.notify_all();
    return state_->receivers;
  }

  std::shared_ptr<State> state_;
};

}  // namespace velmiros::base
