// The worker threads of the substrate's asynchronous operations.
#include "velmiros/memory/substrate/blocking_work.hpp"

#include <algorithm>
#include <system_error>

#include "velmiros/memory/turn_writes/turn_writes.hpp"

namespace velmiros::memory {

bool BlockingWorkers::in_turn_writes() {
  return TurnWrites::any_current();
}

BlockingWorkers::BlockingWorkers(std::size_t threads)
    : max_threads_(std::max<std::size_t>(threads, 1)) {
  std::lock_guard lock(mutex_);
  threads_.reserve(max_threads_);
  threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
}

void BlockingWorkers::start_thread() {
  try {
    threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
  } catch (const std::system_error&) {
    // No thread to be had now: the work waits for one of the running workers.
  }
}

BlockingWorkers::~BlockingWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;  // work queued from here on goes to the workers there are
  }
  for (auto& thread : threads_) thread.request_stop();
  ready_.notify_all();
  threads_.clear();  // joins after the queue has been worked off
}

void BlockingWorkers::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (!stopping_ && queue_.size() > free_threads_ && threads_.size() < max_threads_) {
      start_thread();
    }
  }
  ready_.notify_one();
}

void BlockingWorkers::loop(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++free_threads_;
      ready_.wait(lock, stop, [&] { return !queue_.empty(); });
      --free_threads_;
      if (queue_.empty()) return;  // stopped with nothing left to do
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace velmiros::memory
