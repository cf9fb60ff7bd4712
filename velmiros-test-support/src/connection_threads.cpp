// The per-connection threads of the loopback test servers, joined as their connections end.
#include "velmiros/test_support/connection_threads.hpp"

namespace velmiros::test_support {

void ConnectionThreads::launch(std::function<void()> serve) {
  join_finished();
  // The lock is held until the thread is stored, so its hand-over at the end finds it.
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  serving_.emplace(id, std::thread([this, id, serve = std::move(serve)] {
                     serve();
                     std::lock_guard done(mutex_);
                     // Gone when join_all took the thread over to join it.
                     if (auto self = serving_.find(id); self != serving_.end()) {
                       finished_.push_back(std::move(self->second));
                       serving_.erase(self);
                     }
                   }));
}

void ConnectionThreads::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& thread : done) thread.join();
}

void ConnectionThreads::join_all() {
  std::vector<std::thread> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, thread] : serving_) open.push_back(std::move(thread));
    serving_.clear();
  }
  for (auto& thread : open) thread.join();
  join_finished();
}

std::size_t ConnectionThreads::held() const {
  std::lock_guard lock(mutex_);
  return serving_.size() + finished_.size();
}

}  // namespace velmiros::test_support
