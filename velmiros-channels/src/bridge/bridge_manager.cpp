// The bridge manager's receive tasks and message tasks.
#include "velmiros/channels/bridge/bridge_manager.hpp"

#include "velmiros/base/log/log.hpp"

namespace velmiros::channels {
namespace {

// Moves inbound messages from each adapter's stream to dispatch_message on a bounded set of
// threads. One receive task per started adapter reads the stream and submits each message to a
// shared MessageTasks, which queues it by adapter and sender and starts workers as needed. A
// single mutex guards the lanes, the counters and the worker list, while the finished flags and
// the count of unreported drops are atomic. stop() ends the receive tasks; the MessageTasks
// destructor discards what still waits and joins the workers.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::bridge");
  return log;
}

// How often a receive task looks at its stop request while the stream is quiet.
constexpr auto kReceiveWait = std::chrono::milliseconds(200);

}  // namespace

MessageTasks::MessageTasks(MessageTaskLimits limits) : limits_(limits) {}

// Discards waiting messages but lets those already running finish. The threads are joined outside
// the lock, because a worker needs the mutex to leave its loop.
MessageTasks::~MessageTasks() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [name, lane] : lanes_) {
      lane.waiting.clear();
      lane.turns.clear();
      lane.queued = 0;
    }
    queued_ = 0;
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (auto& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

// Called with the mutex held. A worker sets its flag under the same mutex just before it returns,
// so a join here waits only for a thread that is already leaving.
void MessageTasks::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Each drop is counted at once but logged at most once per interval and adapter, so a flood gives
// one line with a total.
void MessageTasks::drop_locked(const std::string& adapter, Lane& lane) {
  ++dropped_;
  ++lane.dropped_unreported;
  unreported_.fetch_add(1, std::memory_order_relaxed);
  report_locked(adapter, lane, std::chrono::steady_clock::now());
}

void MessageTasks::report_locked(const std::string& adapter, Lane& lane,
                                 std::chrono::steady_clock::time_point now) {
  if (lane.dropped_unreported == 0 || now - lane.last_report < kDropReportInterval) return;
  logger().warn("Channel adapter " + adapter + " is behind: dropped " +
                std::to_string(lane.dropped_unreported) + " inbound message(s) past its backlog (" +
                std::to_string(dropped_) + " in all)");
  unreported_.fetch_sub(lane.dropped_unreported, std::memory_order_relaxed);
  lane.dropped_unreported = 0;
  lane.last_report = now;
}

void MessageTasks::report_drops() {
  // Receive tasks call this after every receive, so the atomic count lets the quiet case leave
  // without taking the mutex.
  if (unreported_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (auto& [adapter, lane] : lanes_) report_locked(adapter, lane, now);
}

// Returns false when the message was not queued, at shutdown or past a limit. Each adapter has its
// own lane, so a full one does not use up another's backlog.
bool MessageTasks::submit(const std::string& adapter, const std::string& sender, Work work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  reap_locked();
  Lane& lane = lanes_[adapter];
  auto& mine = lane.waiting[sender];
  if (lane.queued >= limits_.backlog || mine.size() >= limits_.per_sender) {
    // The lookup above may have created this entry; removing it keeps the waiting map to senders
    // that have messages.
    if (mine.empty()) lane.waiting.erase(sender);
    drop_locked(adapter, lane);
    return false;
  }
  // A sender stands in the line once, however many messages it has waiting: its first one adds it
  // here, and work() puts it back after a pick that leaves more.
  if (mine.empty()) lane.turns.push_back(sender);
  mine.push_back(std::move(work));
  ++lane.queued;
  ++queued_;
  // A thread is added only when none is idle and some sender may run. With a running share of 1
  // and the only sender already running, its second message waits without a new thread.
  if (lane.idle == 0 && lane.threads < limits_.workers &&
      next_turn_locked(lane) != lane.turns.end()) {
    // Idle from its start: the next message does not start another thread before it runs.
    ++lane.threads;
    ++lane.idle;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(
        Worker{std::thread([this, adapter, done] { this->work(adapter, done); }), done});
  }
  ready_.notify_all();
  return true;
}

// Picks the longest-waiting sender below its share of running messages; senders at their share are
// passed over and keep their place.
std::deque<std::string>::iterator MessageTasks::next_turn_locked(Lane& lane) {
  for (auto it = lane.turns.begin(); it != lane.turns.end(); ++it) {
    auto running = lane.running.find(*it);
    if (running == lane.running.end() || running->second < limits_.per_sender_running) return it;
  }
  return lane.turns.end();
}

void MessageTasks::work(const std::string& adapter,
                        const std::shared_ptr<std::atomic<bool>>& done) {
  std::unique_lock lock(mutex_);
  // The reference is used again after each unlock, so lane entries must stay in place while
  // workers live.
  Lane& lane = lanes_[adapter];
  while (true) {
    auto turn = lane.turns.end();
    // The wait ends with a turn, at shutdown, or after the linger time without work, which lets a
    // spare thread go.
    const bool found = ready_.wait_for(lock, limits_.linger, [&] {
      if (stopping_) return true;
      turn = next_turn_locked(lane);
      return turn != lane.turns.end();
    });
    if (!found || stopping_) break;
    --lane.idle;
    // The name is taken out before the erase, which makes the iterator invalid.
    std::string sender = std::move(*turn);
    lane.turns.erase(turn);
    auto waiting = lane.waiting.find(sender);
    Work next = std::move(waiting->second.front());
    waiting->second.pop_front();
    // The sender goes to the back of the line: every other waiting sender comes first.
    if (waiting->second.empty()) {
      lane.waiting.erase(waiting);
    } else {
      lane.turns.push_back(sender);
    }
    --lane.queued;
    --queued_;
    ++busy_;
    ++lane.running[sender];
    lock.unlock();
    next();
    // Releases whatever the work captured before the mutex is taken again.
    next = nullptr;
    lock.lock();
    --busy_;
    ++lane.idle;
    if (--lane.running[sender] == 0) lane.running.erase(sender);
    // A sender held back at its share may go again.
    ready_.notify_all();
    if (queued_ == 0 && busy_ == 0) idle_.notify_all();
  }
  // The loop is left with the mutex held and this thread still counted as idle, so both counts go
  // down together.
  --lane.idle;
  --lane.threads;
  done->store(true);
}

bool MessageTasks::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return queued_ == 0 && busy_ == 0; });
}

std::size_t MessageTasks::running() const {
  std::lock_guard lock(mutex_);
  return queued_ + busy_;
}

std::size_t MessageTasks::threads() const {
  std::lock_guard lock(mutex_);
  std::size_t alive = 0;
  // Finished threads stay in the list until a later submit reaps them, so they are skipped here.
  for (const auto& worker : workers_) alive += worker.done->load() ? 0 : 1;
  return alive;
}

std::uint64_t MessageTasks::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

BridgeManager::BridgeManager(SharedBridgeHandle handle, std::shared_ptr<AgentRouter> router)
    : handle_(std::move(handle)),
      router_(std::move(router)),
      rate_limits_(std::make_shared<RateLimitTable>()),
      tasks_of_messages_(std::make_shared<MessageTasks>()) {}

BridgeManager::~BridgeManager() {
  stop();
}

ChannelResult<void> BridgeManager::start_adapter(const SharedChannelAdapter& adapter) {
  auto stream = adapter->start();
  // A failed start is handed back before a task or an adapter is recorded.
  if (!stream) return std::unexpected(stream.error());
  DispatchContext context{handle_,      router_,          adapter,
                          rate_limits_, typing_interval_, describe_error_};
  auto messages = tasks_of_messages_;
  tasks_.emplace_back(
      [stream = *stream, context, messages, stop = shutdown_.get_token()](std::stop_token) {
        const std::string name = context.adapter->name();
        while (true) {
          auto next = stream->recv(kReceiveWait, stop);
          // Drops held back within their second are told once it has passed, also when no
          // later drop comes to tell them.
          messages->report_drops();
          if (next) {
            // Copied first, because the message itself is moved into the closure in the same call.
            const std::string sender = next->sender.platform_id;
            // A message past the backlog is dropped; the queue counts and reports it.
            (void)messages->submit(name, sender, [context, message = std::move(*next)]() mutable {
              dispatch_message(std::move(message), context);
            });
            continue;
          }
          if (next.error() == base::WaitError::closed) {
            logger().info("Channel adapter " + name + " stream ended");
            return;
          }
          if (stop.stop_requested()) {
            logger().info("Shutting down channel adapter " + name);
            return;
          }
        }
      });
  adapters_.push_back(adapter);
  return {};
}

void BridgeManager::stop() {
  // One stop source serves all receive tasks; the token each jthread passes in is not used.
  shutdown_.request_stop();
  std::vector<std::jthread> tasks;
  // The list is emptied before the joins, so a second call, such as the destructor's, finds
  // nothing to join.
  tasks.swap(tasks_);
  for (auto& task : tasks) {
    if (task.joinable()) task.join();
  }
}

std::vector<SharedChannelAdapter> BridgeManager::adapters() const {
  return adapters_;
}

}  // namespace velmiros::channels
