// The alarm thread: one detached thread that sleeps until the earliest pending alarm, runs its
// action outside the lock, and forgets an alarm destroyed before its time.
#include "velmiros/base/concurrency/alarm.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmiros::base {

struct Alarm::Entry {
  std::function<void()> fire;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>>::iterator at;
  bool pending = true;
  bool firing = false;
};

namespace {

class AlarmThread {
 public:
  using Queue = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Alarm::Entry>>;

  static AlarmThread& shared() {
    // Lives until exit; the thread is detached so that no static destructor waits for it.
    static AlarmThread* timer = new AlarmThread();
    return *timer;
  }

  void add(std::chrono::steady_clock::time_point when, const std::shared_ptr<Alarm::Entry>& entry) {
    std::lock_guard lock(mutex_);
    entry->at = queue_.emplace(when, entry);
    // The thread looks at the queue by then anyway; an alarm due later needs no wake-up (a
    // turn's model call sets one and cancels it long before it is due, each call).
    if (when < looks_by_) wake_.notify_all();
  }

  void cancel(const std::shared_ptr<Alarm::Entry>& entry) {
    std::unique_lock lock(mutex_);
    if (entry->pending) {
      queue_.erase(entry->at);
      entry->pending = false;
      return;
    }
    done_.wait(lock, [&] { return !entry->firing; });
  }

 private:
  AlarmThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (queue_.empty()) {
        looks_by_ = std::chrono::steady_clock::time_point::max();
        wake_.wait(lock);
        looks_by_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      // Left as it is when the alarm it waits for is cancelled: the thread then wakes at that
      // time, finds what is due later and waits again.
      const auto next = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        looks_by_ = next;
        wake_.wait_until(lock, next);
        looks_by_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      auto entry = queue_.begin()->second;
      queue_.erase(queue_.begin());
      entry->pending = false;
      entry->firing = true;
      lock.unlock();
      entry->fire();
      lock.lock();
      entry->firing = false;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Queue queue_;
  // When the thread looks at the queue next at the latest: the time it sleeps until, the
  // clock's end while it waits for a first alarm, the clock's start while it is awake.
  std::chrono::steady_clock::time_point looks_by_ = std::chrono::steady_clock::time_point::min();
};

}  // namespace

Alarm::Alarm(std::chrono::steady_clock::time_point when, std::function<void()> fire)
    : entry_(std::make_shared<Entry>()) {
  entry_->fire = std::move(fire);
  // An alarm at the clock's end never fires; it needs no place in the queue.
  if (when == std::chrono::steady_clock::time_point::max()) {
    entry_->pending = false;
    return;
  }
  AlarmThread::shared().add(when, entry_);
}

Alarm::~Alarm() {
  AlarmThread::shared().cancel(entry_);
}

}  // namespace velmiros::base
