// The worker threads of the substrate's asynchronous operations.
#include "velmiros/memory/blocking_work.hpp"

#include <algorithm>

#include "velmiros/memory/turn_writes.hpp"

namespace velmiros::memory {

bool BlockingWorkers::in_turn_writes() {
  return TurnWrites::any_current();
}

BlockingWorkers::BlockingWorkers(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
  }
}

BlockingWorkers::~BlockingWorkers() {
  for (auto& thread : threads_) thread.request_stop();
  ready_.notify_all();
  threads_.clear();  // joins after the queue has been worked off
}

void BlockingWorkers::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void BlockingWorkers::loop(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopped with nothing left to do
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace velmiros::memory
