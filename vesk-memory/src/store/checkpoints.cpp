// Checkpoints of the graph files' write-ahead logs, away from the threads that commit.
#include "store/checkpoints.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace vesk::memory::store_rows {

namespace {

// The files whose logs wait to be checkpointed, each once, on one thread of their own. The
// thread opens a connection of its own for each checkpoint: it does not need the store's, so it
// never waits for (nor holds up) the store's writers and readers.
class BackgroundCheckpoints {
 public:
  // false when the file already waits.
  bool ask(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!waiting_.insert(path).second) return false;
    order_.push_back(path);
    if (!started_) {
      started_ = true;
      // Never joined: a checkpoint still running at exit holds nobody up, and a log left
      // unchecked is checkpointed by the next connection that needs it.
      std::thread([this] { loop(); }).detach();
    }
    ready_.notify_one();
    return true;
  }

  bool idle_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [&] { return order_.empty() && !running_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return !order_.empty(); });
      const std::string path = std::move(order_.front());
      order_.pop_front();
      // Taken off the list before it runs: a commit during the checkpoint asks for another.
      waiting_.erase(path);
      running_ = true;
      lock.unlock();
      checkpoint_file(path);
      lock.lock();
      running_ = false;
      if (order_.empty()) idle_.notify_all();
    }
  }

  static void checkpoint_file(const std::string& path) {
    auto db = velmiros::base::Database::open(path, {.read_only = false, .create = false});
    if (!db) return;
    // A checkpoint that meets a busy file copies what it can; the next request does the rest.
    sqlite3_busy_timeout(db->handle(), 100);
    // A connection finds the file's log at its first read; a checkpoint before it does nothing.
    if (!db->pragma_value("schema_version")) return;
    (void)db->checkpoint();  // what it left is the next one's
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::string> order_;
  std::set<std::string> waiting_;
  bool running_ = false;
  bool started_ = false;
};

BackgroundCheckpoints& background_checkpoints() {
  static auto* checkpoints = new BackgroundCheckpoints;
  return *checkpoints;
}

int after_commit(void*, sqlite3* db, const char* name, int pages) {
  if (pages < kCheckpointLogPages) return SQLITE_OK;
  const char* file = sqlite3_db_filename(db, name);
  // A log that grew this far while its checkpoint waited (or an in-memory file) is checkpointed
  // here, as SQLite itself would, so the log stays bounded whatever the thread's backlog.
  if (file == nullptr || *file == '\0' || pages >= kCheckpointHereLogPages) {
    // A passive checkpoint copies what no reader holds; the rest waits for a later commit.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  background_checkpoints().ask(file);
  return SQLITE_OK;
}

}  // namespace

void checkpoint_in_background(velmiros::base::Database& db) {
  sqlite3_wal_hook(db.handle(), after_commit, nullptr);
}

bool background_checkpoints_done_by(std::chrono::steady_clock::time_point deadline) {
  return background_checkpoints().idle_by(deadline);
}

}  // namespace vesk::memory::store_rows
