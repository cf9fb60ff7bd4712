// Running a store call off the caller's thread: the substrate's asynchronous operations hand
// their blocking work (connection checkout, SQLite, the remote service) to a few worker threads
// and give the caller a result to wait for. A caller that stops waiting does not stop the work:
// a save that has started reaches the database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "velmiros/base/concurrency/oneshot.hpp"
#include "velmiros/memory/db/work_deadline.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

// The outcome of work handed to the workers.
template <class T>
class PendingResult {
 public:
  explicit PendingResult(base::OneShotReceiver<MemoryResult<T>> receiver)
      : receiver_(std::move(receiver)) {}

  // The work's own result, errors included. Work that ended abnormally is an Internal error
  // with its description; giving up the wait (time-out, stop) is an Internal error as well,
  // while the work itself goes on.
  MemoryResult<T> wait(std::chrono::milliseconds timeout = base::kWaitForever,
                       std::stop_token stop = {}) {
    auto received = receiver_.recv(timeout, std::move(stop));
    if (received) return std::move(*received);
    switch (received.error()) {
      case base::WaitError::timed_out:
        return std::unexpected(MemoryError::internal(std::string(kGaveUpWaiting)));
      case base::WaitError::stopped:
        return std::unexpected(MemoryError::internal(std::string(kStoppedWaiting)));
      default:
        return std::unexpected(MemoryError::internal("memory task ended without a result"));
    }
  }

 private:
  base::OneShotReceiver<MemoryResult<T>> receiver_;
};

// Up to a few worker threads with one queue: one is started with it, the others as queued work
// finds no worker free. Destroying it runs what is queued, then joins.
class BlockingWorkers {
 public:
  explicit BlockingWorkers(std::size_t threads);
  ~BlockingWorkers();
  BlockingWorkers(const BlockingWorkers&) = delete;
  BlockingWorkers& operator=(const BlockingWorkers&) = delete;

  // Runs `work` (returning MemoryResult<T>) on a worker. An exception thrown by it becomes an
  // Internal error carrying its text. A thread inside a turn's write transaction runs it
  // itself: the work writes in that transaction (on a worker it would wait for its lock).
  template <class Work>
  auto run(Work work) -> PendingResult<typename std::invoke_result_t<Work>::value_type> {
    using T = typename std::invoke_result_t<Work>::value_type;
    auto [sender, receiver] = base::make_oneshot<MemoryResult<T>>();
    auto job = [sender = std::make_shared<base::OneShotSender<MemoryResult<T>>>(std::move(sender)),
                work = std::move(work)]() mutable {
      try {
        sender->send(work());
      } catch (const std::exception& e) {
        sender->send(
            std::unexpected(MemoryError::internal(std::string("memory task failed: ") + e.what())));
      } catch (...) {
        sender->send(std::unexpected(MemoryError::internal("memory task failed")));
      }
    };
    if (in_turn_writes()) {
      job();
    } else {
      submit(std::move(job));
    }
    return PendingResult<T>(std::move(receiver));
  }

 private:
  static bool in_turn_writes();
  void submit(std::function<void()> job);
  void loop(std::stop_token stop);
  void start_thread();  // with mutex_ held

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t free_threads_ = 0;  // workers waiting for work
  bool stopping_ = false;         // no more workers are started
  std::vector<std::jthread> threads_;
};

}  // namespace velmiros::memory
