// The bridge manager: one receive task per started adapter, which files every message in the
// adapter's bounded queue; a few threads per adapter take the senders' messages in turn and run
// the dispatch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "velmiros/channels/bridge/dispatch.hpp"

namespace velmiros::channels {

inline constexpr std::size_t kDispatchPermits = 32;
// The least time between two WARNs of one adapter's dropped messages.
inline constexpr std::chrono::seconds kDropReportInterval{1};

struct MessageTaskLimits {
  std::size_t workers = kDispatchPermits;  // threads of one adapter at most
  std::size_t backlog = 1024;              // messages of one adapter waiting at most
  std::size_t per_sender = 64;             // messages of one sender waiting at most
  // Messages of one sender running at once at most: a sender whose turns hang keeps the other
  // threads free for everyone else.
  std::size_t per_sender_running = kDispatchPermits / 4;
  // How long a thread with nothing to do waits for the next message before it ends.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
};

// The message tasks of a bridge. Each adapter has its own queue and at most `workers` threads;
// the threads take the waiting senders in turn, so one who floods the bot holds at most its own
// share of the backlog and never keeps another sender's message waiting behind its own. A
// message past the backlog is dropped, counted and told in a WARN (at most one a second per
// adapter: the drops of a second are told together once it has passed, by the next drop or
// the next `report_drops`). Destroying the set drops what waits and joins what runs.
class MessageTasks {
 public:
  explicit MessageTasks(MessageTaskLimits limits = {});
  ~MessageTasks();
  MessageTasks(const MessageTasks&) = delete;
  MessageTasks& operator=(const MessageTasks&) = delete;

  // Files the work of `sender` in the queue of `adapter`; false when it was dropped.
  bool submit(const std::string& adapter, const std::string& sender, std::function<void()> work);
  // Waits until nothing waits or runs or the time is up; true when nothing does.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Messages waiting or running.
  std::size_t running() const;
  // Threads alive, busy or idle.
  std::size_t threads() const;
  // Messages dropped because a backlog was full, since the start.
  std::uint64_t dropped() const;
  // Tells the drops not told yet of each adapter whose last WARN is a second old; the receive
  // task calls it on every pass.
  void report_drops();

 private:
  using Work = std::function<void()>;
  struct Lane {
    std::unordered_map<std::string, std::deque<Work>> waiting;  // by sender
    std::deque<std::string> turns;                         // senders with waiting work, next first
    std::unordered_map<std::string, std::size_t> running;  // by sender
    std::size_t queued = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::uint64_t dropped_unreported = 0;
    std::chrono::steady_clock::time_point last_report{};
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void work(const std::string& adapter, const std::shared_ptr<std::atomic<bool>>& done);
  void drop_locked(const std::string& adapter, Lane& lane);
  void report_locked(const std::string& adapter, Lane& lane,
                     std::chrono::steady_clock::time_point now);
  void reap_locked();
  // The place in `turns` of the first sender below its running share; turns.end() if none.
  std::deque<std::string>::iterator next_turn_locked(Lane& lane);

  const MessageTaskLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::map<std::string, Lane, std::less<>> lanes_;
  std::list<Worker> workers_;
  std::size_t queued_ = 0;
  std::size_t busy_ = 0;
  std::uint64_t dropped_ = 0;
  // Drops not yet told, over every lane: read without the lock, so that the receive loops' pass
  // over the lanes takes the lock only when there is something to tell.
  std::atomic<std::uint64_t> unreported_{0};
  bool stopping_ = false;
};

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
