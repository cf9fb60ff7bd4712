// The blocking pool: jobs handed to waiting threads, new threads when none waits.
#include "velmiros/base/concurrency/blocking_pool.hpp"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace velmiros::base {

BlockingPool& BlockingPool::shared() {
  // Leaked on purpose: a thread still waiting at exit must not meet a destroyed mutex.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::run(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (fail_runs_) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  try {
    std::thread([this] { work(); }).detach();
  } catch (...) {
    jobs_.pop_back();
    throw;
  }
}

void BlockingPool::fail_runs_for_test(bool fail) {
  std::lock_guard lock(mutex_);
  fail_runs_ = fail;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (jobs_.empty()) {
      ++idle_;
      const bool got = ready_.wait_for(lock, linger_, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's failure is its own; the thread goes on serving.
    }
    job = nullptr;  // what the job held goes now, not when the next one comes
    lock.lock();
  }
}

}  // namespace velmiros::base
