// A text that an adapter's receive loop and its other operations share (the bot's own user id,
// a session id): readers take a shared lock, the writer an exclusive one, each only for the copy.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace velmiros::channels {

class TextSlot {
 public:
  std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> value_;
};

}  // namespace velmiros::channels
