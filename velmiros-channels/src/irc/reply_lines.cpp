// The IRC reply lines waiting for the server, queued per recipient and taken in turn.
#include "velmiros/channels/irc/reply_lines.hpp"

#include <algorithm>

#include "velmiros/text/ascii.hpp"

namespace velmiros::channels {

ReplyLines::ReplyLines(std::size_t per_recipient, std::size_t total)
    : per_recipient_(std::max<std::size_t>(per_recipient, 1)),
      total_(std::max(total, per_recipient_)) {}

std::string ReplyLines::key_of(std::string_view recipient) {
  return text::to_ascii_lower(recipient);
}

std::expected<void, base::WaitError> ReplyLines::send(std::string_view recipient, std::string line,
                                                      std::chrono::milliseconds timeout) {
  const std::string key = key_of(recipient);
  std::unique_lock lock(mutex_);
  auto failed = base::wait_ready(room_, lock, {}, timeout, [&] {
    if (closed_) return true;
    auto found = waiting_.find(key);
    const std::size_t mine = found == waiting_.end() ? 0 : found->second.lines.size();
    return mine < per_recipient_ && queued_ < total_;
  });
  if (failed) return std::unexpected(*failed);
  if (closed_) return std::unexpected(base::WaitError::closed);
  auto [found, added] = waiting_.try_emplace(key, Recipient{std::string(recipient), {}});
  if (found->second.lines.empty()) turns_.push_back(key);
  found->second.lines.push_back(std::move(line));
  ++queued_;
  return {};
}

std::optional<std::string> ReplyLines::take(const Held& held,
                                            const std::function<bool()>& may_send) {
  std::lock_guard lock(mutex_);
  auto turn = std::ranges::find_if(turns_, [&](const std::string& key) { return !held(key); });
  if (turn == turns_.end() || !may_send()) return std::nullopt;
  const std::string key = std::move(*turn);
  turns_.erase(turn);
  auto found = waiting_.find(key);
  std::string line = std::move(found->second.lines.front());
  found->second.lines.pop_front();
  // The recipient goes to the back of the line: every other waiting recipient comes first.
  if (found->second.lines.empty()) {
    waiting_.erase(found);
  } else {
    turns_.push_back(key);
  }
  --queued_;
  room_.notify_all();
  return line;
}

std::pair<std::size_t, std::string> ReplyLines::drop(std::string_view recipient_key) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(recipient_key);
  if (found == waiting_.end()) return {0, {}};
  std::pair<std::size_t, std::string> dropped{found->second.lines.size(),
                                              std::move(found->second.name)};
  queued_ -= dropped.first;
  waiting_.erase(found);
  std::erase(turns_, std::string(recipient_key));
  room_.notify_all();
  return dropped;
}

void ReplyLines::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  room_.notify_all();
}

std::size_t ReplyLines::size() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

}  // namespace velmiros::channels
