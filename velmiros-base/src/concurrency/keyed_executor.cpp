// The keyed executor: lanes of waiting jobs, a queue of lanes that may run, and the stop.
#include "velmiros/base/concurrency/keyed_executor.hpp"

#include <algorithm>
#include <system_error>

namespace velmiros::base {

KeyedExecutor::KeyedExecutor(unsigned threads, std::size_t per_key_limit)
    : limit_(std::max<std::size_t>(per_key_limit, 1)), max_threads_(std::max(threads, 1u)) {
  std::lock_guard lock(mutex_);
  threads_.reserve(max_threads_);
  threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

void KeyedExecutor::start_thread() {
  try {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one of the running threads.
  }
}

KeyedExecutor::~KeyedExecutor() {
  stop(std::chrono::milliseconds(0), std::chrono::milliseconds::max());
  for (auto& thread : threads_) thread.request_stop();
  ready_.notify_all();
  threads_.clear();  // joins
}

std::expected<void, KeyedExecutor::Refusal> KeyedExecutor::submit(const Uuid& key, Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::unexpected(Refusal::stopped);
    Lane& lane = lanes_[key];
    if (lane.waiting.size() + (lane.running ? 1 : 0) >= limit_) {
      if (lane.waiting.empty() && !lane.running) lanes_.erase(key);
      return std::unexpected(Refusal::full);
    }
    lane.waiting.push_back(std::move(job));
    if (!lane.running && lane.waiting.size() == 1) {
      runnable_.push_back(key);
      if (runnable_.size() > free_threads_ && threads_.size() < max_threads_) start_thread();
      // A thread running a job looks for the next one when it is done, a new one at once:
      // only a waiting one needs waking.
      wake = free_threads_ > 0;
    }
  }
  if (wake) ready_.notify_one();
  return {};
}

void KeyedExecutor::work(std::stop_token thread_stop) {
  while (true) {
    Job job;
    Uuid key;
    {
      std::unique_lock lock(mutex_);
      ++free_threads_;
      ready_.wait(lock, thread_stop, [this] { return !runnable_.empty(); });
      --free_threads_;
      if (runnable_.empty()) return;  // the thread is asked to end
      key = runnable_.front();
      runnable_.pop_front();
      Lane& lane = lanes_[key];
      job = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      lane.running = true;
      ++running_;
    }
    if (job.run) job.run(jobs_stop_.get_token());
    job = {};  // what the job holds goes before the next job of its key begins
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      --running_;
      auto it = lanes_.find(key);
      it->second.running = false;
      if (it->second.waiting.empty()) {
        lanes_.erase(it);
      } else {
        // This thread takes it (or a key queued before it) next: nobody to wake.
        runnable_.push_back(key);
      }
      stopping = stopping_;
    }
    // Only a stop waits for the running jobs to end.
    if (stopping) idle_.notify_all();
  }
}

bool KeyedExecutor::stop(std::chrono::milliseconds grace, std::chrono::milliseconds after_stop) {
  std::vector<Job> refused;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, lane] : lanes_) {
      for (auto& job : lane.waiting) refused.push_back(std::move(job));
      lane.waiting.clear();
    }
    runnable_.clear();
  }
  for (auto& job : refused) {
    if (job.refused) job.refused();
  }
  refused.clear();
  std::unique_lock lock(mutex_);
  auto none_running = [this] { return running_ == 0; };
  if (!idle_.wait_for(lock, grace, none_running)) {
    jobs_stop_.request_stop();
    if (after_stop == std::chrono::milliseconds::max()) {
      idle_.wait(lock, none_running);
    } else {
      idle_.wait_for(lock, after_stop, none_running);
    }
  }
  return running_ == 0;
}

std::size_t KeyedExecutor::pending(const Uuid& key) const {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(key);
  if (it == lanes_.end()) return 0;
  return it->second.waiting.size() + (it->second.running ? 1 : 0);
}

}  // namespace velmiros::base
