/*
 * Runs callbacks at set times on one shared background thread, which sleeps until the earliest
 * entry of a time-ordered queue is due. Constructing an alarm queues its entry; destroying it
 * removes the entry or, if the callback is already running, waits for it to return. Callbacks run
 * one after another, so a slow one delays those behind it.
 */
#include "velmiros/base/alarm.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmiros::base {

struct Alarm::Entry {
  std::function<void()> fire;
  // Valid only while `pending`: changes to other multimap entries leave it intact, but erasing
  // this one ends it.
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
    // Only a new earliest entry shortens the thread's sleep; one due at the same time as another
    // queues behind it.
    if (entry->at == queue_.begin()) wake_.notify_all();
  }

  void cancel(const std::shared_ptr<Alarm::Entry>& entry) {
    std::unique_lock lock(mutex_);
    if (entry->pending) {
      queue_.erase(entry->at);
      entry->pending = false;
      return;
    }
    // A callback that destroys its own alarm would wait here forever, since `firing` clears only
    // after it returns.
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
        wake_.wait(lock);
        continue;
      }
      const auto next = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        wake_.wait_until(lock, next);
        // Look again rather than fire: the wake may come from an earlier alarm, or the awaited one
        // may be cancelled.
        continue;
      }
      auto entry = queue_.begin()->second;
      queue_.erase(queue_.begin());
      entry->pending = false;
      entry->firing = true;
      // Unlocked so that the callback can itself create alarms or cancel others.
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
