// The bridge manager's receive tasks and message tasks.
#include "velmiros/channels/bridge/bridge_manager.hpp"

#include "velmiros/base/log/log.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::bridge");
  return log;
}

// How often a receive task looks at its stop request while the stream is quiet.
constexpr auto kReceiveWait = std::chrono::milliseconds(200);

}  // namespace

void FifoSemaphore::acquire() {
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == serving_ && available_ > 0; });
  --available_;
  ++serving_;
  cv_.notify_all();
}

void FifoSemaphore::release() {
  std::lock_guard lock(mutex_);
  ++available_;
  cv_.notify_all();
}

MessageTasks::~MessageTasks() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void MessageTasks::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void MessageTasks::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++active_;
  tasks_.push_back(Task{std::thread([this, done, work = std::move(work)] {
                          work();
                          std::lock_guard inner(mutex_);
                          done->store(true);
                          --active_;
                          idle_.notify_all();
                        }),
                        done});
}

bool MessageTasks::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return active_ == 0; });
}

std::size_t MessageTasks::running() const {
  std::lock_guard lock(mutex_);
  return active_;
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
  if (!stream) return std::unexpected(stream.error());
  auto permits = std::make_shared<FifoSemaphore>(kDispatchPermits);
  DispatchContext context{handle_,      router_,          adapter,
                          rate_limits_, typing_interval_, describe_error_};
  auto messages = tasks_of_messages_;
  tasks_.emplace_back([stream = *stream, context, permits, messages,
                       stop = shutdown_.get_token()](std::stop_token) {
    const std::string name = context.adapter->name();
    while (true) {
      auto next = stream->recv(kReceiveWait, stop);
      if (next) {
        messages->spawn([permits, context, message = std::move(*next)]() mutable {
          permits->acquire();
          dispatch_message(std::move(message), context);
          permits->release();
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
  shutdown_.request_stop();
  std::vector<std::jthread> tasks;
  tasks.swap(tasks_);
  for (auto& task : tasks) {
    if (task.joinable()) task.join();
  }
}

std::vector<SharedChannelAdapter> BridgeManager::adapters() const {
  return adapters_;
}

}  // namespace velmiros::channels
