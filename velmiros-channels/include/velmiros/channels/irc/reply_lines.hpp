// The reply lines of an IRC connection waiting for the server: one queue per recipient, taken
// a line at a time from each recipient in turn, so that the replies to a sender who floods the
// bot hold back no one else's. Each recipient has a bounded share and all of them together a
// bounded total; `send` waits for room in both (the total frees a line at every turn taken).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/base/concurrency/wait.hpp"

namespace velmiros::channels {

class ReplyLines {
 public:
  // Recipients are told apart without regard to the case of ASCII letters, as servers do.
  using Held = std::function<bool(std::string_view recipient_key)>;

  ReplyLines(std::size_t per_recipient, std::size_t total);

  // Queues one complete line for `recipient`, waiting for room: timed_out, or closed once
  // `close` ran (the line is dropped then).
  std::expected<void, base::WaitError> send(std::string_view recipient, std::string line,
                                            std::chrono::milliseconds timeout);
  // The next line of the first recipient in turn that `held` does not hold back, when
  // `may_send` agrees (it is asked only once a line is found); the recipient goes to the back
  // of the turns. Lines to one recipient keep their order.
  std::optional<std::string> take(const Held& held, const std::function<bool()>& may_send);
  // Drops the waiting lines of the recipient with this key; how many there were, and the
  // recipient as it was first written.
  std::pair<std::size_t, std::string> drop(std::string_view recipient_key);
  // Refuses further lines and wakes every waiting `send`; what is queued stays.
  void close();
  std::size_t size() const;

  // The key a recipient is queued under.
  static std::string key_of(std::string_view recipient);

 private:
  struct Recipient {
    std::string name;
    std::deque<std::string> lines;
  };
  const std::size_t per_recipient_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::condition_variable_any room_;
  std::map<std::string, Recipient, std::less<>> waiting_;  // by key
  std::deque<std::string> turns_;                          // keys with waiting lines, next first
  std::size_t queued_ = 0;
  bool closed_ = false;
};

}  // namespace velmiros::channels
