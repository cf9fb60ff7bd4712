// A set of up to `threads` threads that run jobs filed under a key: jobs of one key run one at a
// time in the order they were filed, jobs of different keys run side by side. One thread is
// started with the executor; the others as filed jobs find no thread free. Each key holds a bounded
// number of jobs (waiting and running). Stopping refuses what waits, gives what runs a bounded
// time, then raises the running jobs' stop tokens and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "velmiros/base/uuid.hpp"

namespace velmiros::base {

class KeyedExecutor {
 public:
  struct Job {
    // Runs on one of the executor's threads. The token is raised when a stop's grace has passed.
    std::function<void(std::stop_token)> run;
    // Runs instead of `run` when the job is refused after it was filed (the executor stopped
    // before the job began); on the stopping thread.
    std::function<void()> refused;
  };
  enum class Refusal {
    full,     // the key already holds its limit of jobs
    stopped,  // the executor is stopping or stopped
  };

  KeyedExecutor(unsigned threads, std::size_t per_key_limit);
  ~KeyedExecutor();  // stops without grace
  KeyedExecutor(const KeyedExecutor&) = delete;
  KeyedExecutor& operator=(const KeyedExecutor&) = delete;

  std::expected<void, Refusal> submit(const Uuid& key, Job job);

  // Refuses every job that has not begun, lets the running ones run for up to `grace`, then
  // raises their stop tokens and waits up to `after_stop` for them to end. Later submissions
  // are refused. Returns true when no job runs any more.
  bool stop(std::chrono::milliseconds grace, std::chrono::milliseconds after_stop);

  // Jobs of the key that wait or run.
  std::size_t pending(const Uuid& key) const;
  std::size_t per_key_limit() const { return limit_; }

 private:
  struct Lane {
    std::deque<Job> waiting;
    bool running = false;
  };
  void work(std::stop_token thread_stop);
  void start_thread();  // with mutex_ held

  const std::size_t limit_;
  const unsigned max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable_any idle_;
  std::unordered_map<Uuid, Lane> lanes_;
  std::deque<Uuid> runnable_;  // keys with a waiting job and none running, in filing order
  std::size_t running_ = 0;
  std::size_t free_threads_ = 0;  // threads waiting for a runnable key
  bool stopping_ = false;
  std::stop_source jobs_stop_;
  std::vector<std::jthread> threads_;
};

}  // namespace velmiros::base
