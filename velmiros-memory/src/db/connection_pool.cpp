// The bounded connection pool of the main database.
#include "velmiros/memory/db/connection_pool.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "db/turn_row_queue.hpp"

namespace velmiros::memory {
namespace {

using Clock = std::chrono::steady_clock;

// The writers' cache is judged after this many page look-ups of writes made on it while full
// (at 100 agents, about 4 turns' worth; a 10,000-message session saved whole again, half a
// save), and doubled when more than one in this many read their page from the file. Measured
// with 100 agents taking turns: a cache of 4 MiB reads about one page in ten, one of 8 MiB one
// in twenty, one of 16 MiB one in a thousand; with one agent and 10,000 messages, one of 1 MiB
// one in seven thousand.
constexpr std::int64_t kJudgedAfterLookups = 512;
constexpr std::int64_t kGrowsAtOneReadIn = 100;

// A cache whose pages take at least this share of its size is full: it recycles a page for
// each one it reads in. (SQLite counts its heap use with each page's header, a little over the
// size set.)
constexpr std::int64_t kFullPercent = 90;

int connection_status(base::Database& db, int what, bool reset) {
  int current = 0, highest = 0;
  if (sqlite3_db_status(db.handle(), what, &current, &highest, reset ? 1 : 0) != SQLITE_OK)
    return 0;
  return current;
}

// Whether the folder the database file lies in no longer exists (a path without one: never).
bool folder_is_gone(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  if (folder.empty()) return false;
  struct stat found {};
  return ::stat(folder.c_str(), &found) != 0 && errno == ENOENT;
}

}  // namespace

PooledConnection::~PooledConnection() {
  if (pool_ && slot_) pool_->give_back(std::move(slot_));
}

ConnectionPool::ConnectionPool(PoolSettings settings)
    : settings_(std::move(settings)), turn_rows_(std::make_unique<TurnRowQueue>()) {
  settings_.max_size = std::max<std::size_t>(settings_.max_size, 1);
  settings_.acquire_timeout = std::max(settings_.acquire_timeout, std::chrono::milliseconds(1));
  writer_cache_kib_ = settings_.writer_cache_kib.value_or(0);
}

ConnectionPool::~ConnectionPool() {
  if (checkpointer_.joinable()) {
    checkpointer_.request_stop();
    checkpointer_.join();
  }
  if (maintenance_.joinable()) {
    maintenance_.request_stop();
    maintenance_wake_.notify_all();
    maintenance_.join();
  }
}

PoolResult<std::shared_ptr<ConnectionPool>> ConnectionPool::build(PoolSettings settings) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(settings)));
  const auto deadline = Clock::now() + pool->settings_.acquire_timeout;
  // The first connection is opened here; the others (each holds its own copy of the schema) by
  // the first caller that finds no idle one, so that an idle daemon keeps only those it used.
  while (pool->idle_.empty()) {
    auto slot = pool->open_slot();
    if (slot) {
      pool->last_error_.reset();
      pool->idle_.push_back(std::move(*slot));
      continue;
    }
    pool->last_error_ = slot.error().text();
    if (Clock::now() >= deadline) {
      return std::unexpected(PoolError::open_failed(*pool->last_error_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pool->open_ = pool->settings_.max_size;
  pool->pending_ = pool->settings_.max_size - pool->idle_.size();
  pool->maintenance_ =
      std::jthread([raw = pool.get()](std::stop_token stop) { raw->maintenance_loop(stop); });
  if (pool->settings_.writer_wait) {
    pool->checkpointer_ =
        std::jthread([raw = pool.get()](std::stop_token stop) { raw->checkpoint_loop(stop); });
  }
  return pool;
}

base::SqliteResult<std::unique_ptr<ConnectionPool::Slot>> ConnectionPool::open_slot() const {
  auto db = base::Database::open(settings_.path);
  if (!db) return std::unexpected(std::move(db.error()));
  if (!settings_.initialiser.empty()) {
    if (auto done = db->exec(settings_.initialiser); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (settings_.writer_wait) db->wait_for_writers(writers_, *settings_.writer_wait);
  auto now = Clock::now();
  return std::make_unique<Slot>(Slot{std::move(*db), now, now});
}

// A connection is handed out only outside any transaction: one left open by a failed commit is
// rolled back, and one that cannot be is closed instead of being reused.
bool ConnectionPool::usable(Slot& slot, Clock::time_point now) const {
  if (now - slot.opened >= settings_.max_lifetime) return false;
  if (now - slot.returned >= settings_.idle_timeout) return false;
  if (sqlite3_get_autocommit(slot.db.handle()) == 0) {
    // Best effort: the slot is discarded below whatever the ROLLBACK answers.
    (void)slot.db.exec("ROLLBACK");
    return sqlite3_get_autocommit(slot.db.handle()) != 0;
  }
  return true;
}

void ConnectionPool::become_writer(Slot& slot) const {
  slot.writer = true;
  if (!settings_.writer_cache_kib) return;
  // What it counted as another caller's connection is not the writers': each call resets a
  // count, and the count read is not wanted.
  (void)connection_status(slot.db, SQLITE_DBSTATUS_CACHE_HIT, true);
  (void)connection_status(slot.db, SQLITE_DBSTATUS_CACHE_MISS, true);   // as above
  (void)connection_status(slot.db, SQLITE_DBSTATUS_CACHE_WRITE, true);  // as above
  // Best effort: a connection that keeps its size works all the same.
  auto before = slot.db.pragma_value("cache_size");
  if (!before) return;
  if (slot.db.set_pragma("cache_size", std::to_string(-writer_cache_kib_))) {
    slot.cache_size_before = std::move(*before);
  }
}

void ConnectionPool::count_writer_reads(Slot& slot) {
  if (!settings_.writer_cache_kib || !settings_.writer_cache_max_kib) return;
  // Taken (and so started again) at every check-in, whatever follows.
  const std::int64_t hits = connection_status(slot.db, SQLITE_DBSTATUS_CACHE_HIT, true);
  const std::int64_t reads = connection_status(slot.db, SQLITE_DBSTATUS_CACHE_MISS, true);
  const std::int64_t writes = connection_status(slot.db, SQLITE_DBSTATUS_CACHE_WRITE, true);
  if (writer_cache_kib_ >= *settings_.writer_cache_max_kib) return;
  // Only writes count: what they read in again is what a larger cache would have kept, while a
  // read-only look at old rows (a listing, a report) would read them in at any size.
  if (writes == 0) return;
  const std::int64_t used = connection_status(slot.db, SQLITE_DBSTATUS_CACHE_USED, false);
  if (used * 100 < writer_cache_kib_ * 1024 * kFullPercent) {
    // Not full: what it read in was new to it, and it made room for no other page.
    full_lookups_ = full_reads_ = 0;
    return;
  }
  full_lookups_ += hits + reads;
  full_reads_ += reads;
  if (full_lookups_ < kJudgedAfterLookups) return;
  const bool grow = full_reads_ * kGrowsAtOneReadIn > full_lookups_;
  full_lookups_ = full_reads_ = 0;
  if (!grow) return;
  const std::int64_t size = std::min(writer_cache_kib_ * 2, *settings_.writer_cache_max_kib);
  // Best effort: a connection that keeps its size works all the same, and is judged again.
  if (slot.db.set_pragma("cache_size", std::to_string(-size))) writer_cache_kib_ = size;
}

void ConnectionPool::stop_being_writer(Slot& slot) {
  slot.writer = false;
  if (slot.cache_size_before.empty()) return;
  // Best effort as above; pages past the size are let go.
  (void)slot.db.set_pragma("cache_size", std::exchange(slot.cache_size_before, {}));
}

void ConnectionPool::set_commit_rider(std::weak_ptr<CommitRider> rider) {
  std::lock_guard lock(rider_mutex_);
  rider_ = std::move(rider);
}

std::shared_ptr<CommitRider> ConnectionPool::commit_rider() const {
  std::lock_guard lock(rider_mutex_);
  return rider_.lock();
}

PoolResult<PooledConnection> ConnectionPool::acquire() {
  return acquire(settings_.acquire_timeout);
}

PoolResult<PooledConnection> ConnectionPool::acquire_writer() {
  return acquire_writer(settings_.acquire_timeout);
}

std::unique_ptr<ConnectionPool::Slot> ConnectionPool::take_writer() {
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    slot = std::move(writer_);
  }
  if (slot && !usable(*slot, Clock::now())) {
    slot.reset();
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    available_.notify_one();
  }
  return slot;
}

PoolResult<PooledConnection> ConnectionPool::acquire_writer(std::chrono::milliseconds wait) {
  if (!settings_.writer_wait) return acquire(wait);
  auto turn = writer_turns_.lock(std::min(wait, *settings_.writer_wait));
  if (!turn) return acquire(wait);
  std::unique_ptr<Slot> slot = take_writer();
  std::optional<PooledConnection> connection;
  if (slot) {
    connection.emplace(PooledConnection(shared_from_this(), std::move(slot)));
  } else {
    // One of the pool's places becomes the writer connection.
    auto taken = acquire(wait);
    if (!taken) return taken;
    connection.emplace(std::move(*taken));
    become_writer(*connection->slot_);
  }
  connection->writer_turn_.emplace(std::move(*turn));
  return std::move(*connection);
}

PoolResult<PooledConnection> ConnectionPool::acquire_reader(std::chrono::milliseconds wait) {
  if (!settings_.writer_wait) return acquire(wait);
  if (auto turn = writer_turns_.try_lock()) {
    if (auto slot = take_writer()) {
      PooledConnection connection(shared_from_this(), std::move(slot));
      connection.writer_turn_.emplace(std::move(*turn));
      return connection;
    }
  }
  // Not opened yet, lent to another caller, or held by a writer: any connection, found with
  // the writers' turn let go so that no writer waits while this caller does.
  return acquire(wait);
}

PoolResult<PooledConnection> ConnectionPool::acquire(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::unique_lock lock(mutex_);
  // Whether the last failed open found the database's folder gone; looked at outside the lock.
  bool folder_gone = false;
  // Opens the connection of a place already counted as open, outside the lock; a place whose
  // connection cannot be opened is given up.
  auto open_counted_place = [&]() -> std::optional<PooledConnection> {
    lock.unlock();
    auto slot = open_slot();
    folder_gone = !slot && folder_is_gone(settings_.path);
    lock.lock();
    if (slot) {
      // A failure that no longer happens does not turn later time-outs into open failures.
      last_error_.reset();
      return PooledConnection(shared_from_this(), std::move(*slot));
    }
    --open_;
    last_error_ = slot.error().text();
    return std::nullopt;
  };
  // The deadline's answer, with the last failed open's error.
  auto timed_out = [&]() -> PoolResult<PooledConnection> {
    if (last_error_) return std::unexpected(PoolError::open_failed(*last_error_));
    return std::unexpected(PoolError::busy());
  };
  while (true) {
    if (idle_.empty() && pending_ > 0) {
      // A place counted as open whose connection nobody needed yet: opened now.
      --pending_;
      if (auto opened = open_counted_place()) return std::move(*opened);
      available_.notify_one();
      continue;
    }
    while (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      // The check may roll back a transaction and closing a connection may checkpoint the WAL:
      // file I/O that must not keep every other caller waiting for the lock.
      lock.unlock();
      if (usable(*slot, Clock::now())) return PooledConnection(shared_from_this(), std::move(slot));
      slot.reset();
      lock.lock();
      --open_;
      // The place it held may now be opened afresh by a caller that found the pool full.
      available_.notify_one();
    }
    if (writer_ && open_ >= settings_.max_size) {
      // Every place is taken: the one kept for the writers goes to this caller.
      auto slot = std::move(writer_);
      lock.unlock();
      stop_being_writer(*slot);
      if (usable(*slot, Clock::now())) return PooledConnection(shared_from_this(), std::move(slot));
      slot.reset();
      lock.lock();
      --open_;
      available_.notify_one();
      continue;
    }
    if (open_ < settings_.max_size) {
      ++open_;
      if (auto opened = open_counted_place()) return std::move(*opened);
      // A database whose folder is gone (the home removed under a running daemon) opens again
      // only once someone makes the folder anew: waiting out the deadline for it would hold up
      // every caller that finds no open connection, the stop's store calls one after another
      // (a long idle time closes them all). The answer is the one the deadline would give.
      if (folder_gone) return timed_out();
      // Try again shortly rather than spinning on a file that cannot be opened.
      available_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    } else {
      available_.wait_until(lock, deadline);
    }
    if (Clock::now() >= deadline && idle_.empty()) return timed_out();
  }
}

void ConnectionPool::give_back(std::unique_ptr<Slot> slot) {
  // A transaction left open would keep the write lock (and the other writers' turn) while the
  // connection sits idle: it is taken back now. Best effort; the checkout checks again.
  if (slot->db.in_transaction()) (void)slot->db.exec("ROLLBACK");
  slot->db.release_write_turn();
  if (slot->writer) count_writer_reads(*slot);
  auto now = Clock::now();
  slot->returned = now;
  slot->cache_let_go = false;
  bool keep = now - slot->opened < settings_.max_lifetime;
  {
    std::lock_guard lock(mutex_);
    if (!keep) {
      --open_;
    } else if (slot->writer) {
      writer_ = std::move(slot);
    } else {
      idle_.push_back(std::move(slot));
    }
  }
  available_.notify_one();
  // A closed connection is destroyed here, outside the lock.
}

std::size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void ConnectionPool::maintain() {
  std::vector<std::unique_ptr<Slot>> expired;
  std::size_t missing = 0;
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto stale = std::stable_partition(idle_.begin(), idle_.end(), [&](const auto& slot) {
      return now - slot->opened < settings_.max_lifetime &&
             now - slot->returned < settings_.idle_timeout;
    });
    for (auto it = stale; it != idle_.end(); ++it) expired.push_back(std::move(*it));
    idle_.erase(stale, idle_.end());
    if (writer_ && !(now - writer_->opened < settings_.max_lifetime &&
                     now - writer_->returned < settings_.idle_timeout)) {
      expired.push_back(std::move(writer_));
    }
    open_ -= expired.size();
    // The places of closed connections are opened again when a caller needs them.
    missing = settings_.max_size - open_;
    open_ += missing;
    pending_ += missing;
  }
  expired.clear();
  if (missing > 0) available_.notify_all();
  let_go_of_idle_writer_cache();
}

void ConnectionPool::let_go_of_idle_writer_cache() {
  if (!settings_.writer_cache_kib || !settings_.writer_cache_idle) return;
  // A writer that holds or waits for the turn is not idle; the pages stay.
  auto turn = writer_turns_.try_lock();
  if (!turn) return;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    if (!writer_ || writer_->cache_let_go ||
        Clock::now() - writer_->returned < *settings_.writer_cache_idle) {
      return;
    }
    // Taken out, so that no caller finding every other place taken uses it meanwhile.
    slot = std::move(writer_);
  }
  // Frees every page no statement holds; the cache keeps its size.
  (void)sqlite3_db_release_memory(slot->db.handle());
  slot->cache_let_go = true;
  {
    std::lock_guard lock(mutex_);
    writer_ = std::move(slot);
  }
  available_.notify_one();
  // The writers' turn goes first: a writer coming now waits for no trim.
  { const base::FifoMutex::Guard done = std::move(*turn); }
  // The freed pages lie among the heap's other blocks, in whole pages only once trimmed.
  ::malloc_trim(0);
}

void ConnectionPool::checkpoint_loop(std::stop_token stop) {
  // The log's room past its frames made after each checkpoint (see Database::make_log_room):
  // the next ask comes a stretch of frames later, so the commits until then stay inside it
  // even when that ask is late.
  constexpr int kLogRoomFrames = 2 * base::kLogFramesPerCheckpoint;
  // The held checkpoint that begins a long log again syncs the database file with the writers
  // waiting, and no checkpoint before it has synced that file since the last one (only a
  // checkpoint that copies the whole log does), so that sync would write every page copied
  // since. A sync made earlier, once per log, leaves it the pages copied after. It runs on a
  // thread of its own, so that a slow one (a busy disk) never delays the checkpoints, and the
  // log's length stays bounded by them. SQLite's own syncs are all made as before.
  const int file_sync_at = settings_.restart_log_frames / 4 * 3;
  bool file_synced = false;
  std::optional<base::Database> db;
  while (base::wait_for_checkpoint_request(*writers_, stop)) {
    if (!db) {
      auto opened = base::Database::open(settings_.path);
      // Not now; the next commit past the size asks again.
      if (!opened || !opened->exec(settings_.initialiser)) continue;
      db.emplace(std::move(*opened));
      // Its write transactions take their turn with the writers'.
      db->wait_for_writers(writers_, *settings_.writer_wait);
    }
    // A busy or failed checkpoint leaves the log as it is, to be copied by the next one. A log
    // that writers one after the other kept from beginning again is begun again once it is long
    // (by hundreds of MiB otherwise, its index in shared memory with it); not at every
    // checkpoint, as the writers would wait for its syncs each time.
    (void)db->checkpoint_for_writers(settings_.restart_log_frames);
    // Once a log: the log is below the mark again only once it was begun again.
    const int frames = base::committed_log_frames(*writers_);
    if (frames < file_sync_at) {
      file_synced = false;
    } else if (!file_synced) {
      file_synced = true;
      ask_for_file_sync();
    }
    // Without the room (busy, no space) the commits grow the log as they would anyway.
    (void)db->make_log_room(kLogRoomFrames);
  }
}

void ConnectionPool::ask_for_file_sync() {
  {
    std::lock_guard lock(file_sync_mutex_);
    file_sync_asked_ = true;
  }
  file_sync_wanted_.notify_one();
  if (!file_syncer_.joinable()) {
    file_syncer_ = std::jthread([this](std::stop_token stop) { file_sync_loop(std::move(stop)); });
  }
}

void ConnectionPool::file_sync_loop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(file_sync_mutex_);
      if (!file_sync_wanted_.wait(lock, stop, [&] { return file_sync_asked_; })) return;
      file_sync_asked_ = false;
    }
    // Opened for each sync: a file replaced meanwhile is synced by its own name. A sync through
    // any descriptor of the file writes its pages that the system holds; a failed one leaves
    // them to SQLite's own sync, as without this one.
    const int fd = ::open(settings_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);  // a failed sync leaves SQLite's own
    (void)::close(fd);  // opened read-only for the sync: nothing of ours is lost with it
  }
}

void ConnectionPool::maintenance_loop(std::stop_token stop) {
  std::mutex wait_mutex;
  std::unique_lock lock(wait_mutex);
  while (!stop.stop_requested()) {
    maintenance_wake_.wait_for(lock, stop, settings_.maintenance_interval, [] { return false; });
    if (stop.stop_requested()) break;
    maintain();
  }
}

}  // namespace velmiros::memory
