// The bridge manager: one receive task per started adapter, which hands every message to a
// task of its own (at most 32 of one adapter at once) that runs the dispatch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "velmiros/channels/bridge/dispatch.hpp"

namespace velmiros::channels {

// A counting semaphore whose waiters get permits in the order they asked.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
  void acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The message tasks of a bridge: each runs to its end; the set joins the finished ones as new
// ones start and every one still running when it is destroyed.
class MessageTasks {
 public:
  ~MessageTasks();
  void spawn(std::function<void()> work);
  // Waits until every task has ended or the time is up; true when none runs.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::size_t running() const;

 private:
  void reap_locked();
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
  std::size_t active_ = 0;
};

inline constexpr std::size_t kDispatchPermits = 32;

class BridgeManager {
 public:
  BridgeManager(SharedBridgeHandle handle, std::shared_ptr<AgentRouter> router);
  ~BridgeManager();
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;

  // Starts the adapter and its receive task; the adapter's start error otherwise.
  ChannelResult<void> start_adapter(const SharedChannelAdapter& adapter);
  // Signals every receive task to end and waits for them; message tasks run on.
  void stop();

  const std::shared_ptr<AgentRouter>& router() const { return router_; }
  const SharedRateLimits& rate_limits() const { return rate_limits_; }
  const std::shared_ptr<MessageTasks>& message_tasks() const { return tasks_of_messages_; }
  // The adapters whose receive task was started, in start order.
  std::vector<SharedChannelAdapter> adapters() const;
  void set_describe_error(std::function<std::string(std::string_view)> describe) {
    describe_error_ = std::move(describe);
  }
  void set_typing_interval(std::chrono::milliseconds interval) { typing_interval_ = interval; }

 private:
  SharedBridgeHandle handle_;
  std::shared_ptr<AgentRouter> router_;
  SharedRateLimits rate_limits_;
  std::stop_source shutdown_;
  std::vector<std::jthread> tasks_;
  std::vector<SharedChannelAdapter> adapters_;
  std::shared_ptr<MessageTasks> tasks_of_messages_;
  std::function<std::string(std::string_view)> describe_error_;
  std::chrono::milliseconds typing_interval_{std::chrono::seconds(4)};
};

}  // namespace velmiros::channels
