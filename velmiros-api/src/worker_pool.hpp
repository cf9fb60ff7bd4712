// A fixed pool of threads that run queued jobs in arrival order; stopping drops what has not
// started and waits for what has.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmiros::api {

// Each thread loops in work(), taking the front job while it holds the mutex and running it after
// release, so jobs can overlap and can post further jobs. stop() sets the flag and empties the
// queue under the same mutex, then wakes and joins the threads; a later post() drops its job
// silently.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  ~WorkerPool() { stop(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      jobs_.push_back(std::move(job));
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
  void work(std::stop_token stop) {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [this] { return !jobs_.empty() || stopped_; });
        if (stopped_ || stop.stop_requested()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  // Declared last, so it is destroyed first: the threads are joined while the mutex, condition and
  // queue they use still exist.
  std::vector<std::jthread> threads_;
};

}  // namespace velmiros::api
