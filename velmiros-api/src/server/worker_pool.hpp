// A pool of up to `threads` threads that run queued jobs in arrival order: one is started with
// the pool, the others as queued jobs find no thread free. Stopping drops what has not started
// and waits for what has.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmiros::api {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) : max_threads_(threads) {
    std::lock_guard lock(mutex_);
    threads_.reserve(max_threads_);
    if (max_threads_ > 0) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
  ~WorkerPool() { stop(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      jobs_.push_back(std::move(job));
      if (jobs_.size() > free_threads_ && threads_.size() < max_threads_) start_thread();
    }
    ready_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      jobs_.clear();
    }
    for (auto& t : threads_) t.request_stop();
    ready_.notify_all();
    threads_.clear();  // joins
  }

 private:
  // With mutex_ held.
  void start_thread() {
    try {
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for one of the running threads.
    }
  }

  void work(std::stop_token stop) {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++free_threads_;
        ready_.wait(lock, stop, [this] { return !jobs_.empty() || stopped_; });
        --free_threads_;
        if (stopped_ || stop.stop_requested()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t free_threads_ = 0;  // threads waiting for a job
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace velmiros::api
