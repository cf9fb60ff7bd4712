// A WebSocket connection played in memory: the test queues what the client sends and reads
// back every text the server wrote, with the time it was written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/api/server/websocket.hpp"

namespace velmiros::api::testing {

class FakeWsConnection : public WebSocketConnection {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sent {
    std::string text;
    Clock::time_point at;
  };

  // Wakes all waiters because `receive` and `wait_for_sent` share one condition variable: waking a
  // single one could pick the thread whose condition has not changed.
  void client_sends(WsIncoming incoming) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(incoming));
    }
    changed_.notify_all();
  }
  void client_sends_text(std::string text) {
    client_sends({WsIncoming::Kind::text, std::move(text)});
  }

  // Returns the oldest queued message, or nothing on a time-out or a stop request. The predicate
  // decides the result, so a message already queued is still handed out after a stop was
  // requested.
  std::optional<WsIncoming> receive(std::chrono::milliseconds timeout,
                                    std::stop_token stop = {}) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, stop, timeout, [&] { return !incoming_.empty(); })) {
      return std::nullopt;
    }
    auto out = std::move(incoming_.front());
    incoming_.pop_front();
    return out;
  }

  // Once the connection is broken nothing more is recorded; the session gets the I/O error as its
  // result.
  ApiOpResult<void> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(ApiOpError::io("broken pipe"));
    sent_.push_back({std::move(text), Clock::now()});
    changed_.notify_all();
    return {};
  }
  void close() override {}

  void break_connection() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }
  // Returns a copy, so the caller can walk it while the session goes on writing.
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Takes the texts through `sent()` and must not hold `mutex_` itself, which is not recursive.
  std::vector<nlohmann::json> frames() {
    std::vector<nlohmann::json> out;
    for (const auto& s : sent()) out.push_back(nlohmann::json::parse(s.text));
    return out;
  }
  // Waits until `count` texts were written; false when the time-out passed first.
  bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  // The `_any` variant is needed for the wait in `receive` that also ends on a stop token.
  std::condition_variable_any changed_;
  std::deque<WsIncoming> incoming_;
  std::vector<Sent> sent_;
  bool broken_ = false;
};

}  // namespace velmiros::api::testing
