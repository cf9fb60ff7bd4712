// A bounded pool of SQLite connections to one database file, shared by every store of the
// main database. Checking out waits at most the acquire time-out; every new connection runs a
// fixed initialiser; a connection is checked on checkout and closed after its maximum lifetime
// or idle time. A background pass tidies the idle connections on a fixed interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/base/concurrency/fifo_mutex.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

struct PoolSettings {
  std::filesystem::path path;
  std::size_t max_size = 16;  // at least 1
  std::chrono::milliseconds acquire_timeout{30000};
  // Fixed SQL run once on every connection the pool opens (pragmas).
  std::string initialiser;
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds maintenance_interval = std::chrono::seconds(30);
  // When set (the busy time-out the initialiser sets): a transaction waiting for the write
  // lock is woken by the commits of the pool's other connections, and gives up after this
  // long (see base::Database::wait_for_writers).
  std::optional<std::chrono::milliseconds> writer_wait;
  // When set: the page cache of the connection kept for the writers, in KiB (SQLite's
  // `cache_size`). Its cache lasts across its own commits (the others' is dropped at every
  // commit of another connection), so it can hold what every agent's writes touch. A place
  // that becomes the writers' connection takes it; one handed to another caller gets its
  // earlier size back.
  std::optional<std::int64_t> writer_cache_kib;
  // With `writer_cache_kib` (its size to begin with): the size it may grow to. A cache fills
  // with every page written, wanted again or not, so one size for all holds cold pages of a
  // long history as soon as it holds what many agents' turns come back to. It doubles (up to
  // this) when, full, it keeps reading in pages for the writes (see
  // ConnectionPool::count_writer_reads), and does not shrink again.
  std::optional<std::int64_t> writer_cache_max_kib;
  // With `writer_cache_kib`: the writers' connection, found by a maintenance pass to have been
  // idle at least this long, lets go of the pages it keeps (its cache stays the size it is) and
  // the heap they held goes back to the system. Its next writes read their pages in again. A
  // cache filled by a long session's rows, written once, otherwise stays while nothing writes.
  std::optional<std::chrono::milliseconds> writer_cache_idle;
  // With `writer_wait`: a log found this long (in frames) by a checkpoint, which writers coming
  // one after the other kept from beginning again, is begun again with the writers held back
  // for a moment (see base::Database::checkpoint_for_writers).
  int restart_log_frames = 16000;
};

// "timed out waiting for connection", and ": " with the last connection error when one was met.
inline constexpr std::string_view kPoolTimeoutText = "timed out waiting for connection";

// Why a check-out found no connection. Busy: every place stayed taken for the whole wait.
// OpenFailed: a connection of the pool could not be opened (the last such failure since the
// last connection that opened, which may be older than this wait, follows the time-out text).
enum class PoolErrorKind { Busy, OpenFailed };

struct PoolError {
  PoolErrorKind kind = PoolErrorKind::Busy;
  std::string message;  // kPoolTimeoutText, with ": " and the open failure for OpenFailed

  static PoolError busy() { return {PoolErrorKind::Busy, std::string(kPoolTimeoutText)}; }
  static PoolError open_failed(std::string_view failure) {
    return {PoolErrorKind::OpenFailed, std::string(kPoolTimeoutText) + ": " + std::string(failure)};
  }
  const std::string& text() const { return message; }
  bool operator==(const PoolError&) const = default;
};

template <class T>
using PoolResult = std::expected<T, PoolError>;

class ConnectionPool;
struct TurnRowQueue;

// Writes waiting for the write lock that may join a write transaction another caller has open
// on the pool, just before it commits (see TurnWrites::commit).
class CommitRider {
 public:
  virtual ~CommitRider() = default;
  // Writes what waits, inside the open transaction of this thread; what it returns (if
  // anything) is called with the transaction's outcome once it has ended.
  virtual std::function<void(const MemoryResult<void>& committed)> ride() = 0;
  // Turns whose rows were written together have ended their transaction (see
  // TurnWrites::write_together): what waited for it to ride along may need to write itself.
  virtual void turns_written() {}
};

// One checked-out connection; it goes back to the pool when this is destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  base::Database& db() { return *db_; }
  base::Database* operator->() { return db_; }

 private:
  friend class ConnectionPool;
  friend class TurnWrites;
  struct Slot {
    base::Database db;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point returned;
    bool writer = false;  // the pool's writer connection (see ConnectionPool::acquire_writer)
    // Its `cache_size` before it took the writers' (see PoolSettings::writer_cache_kib).
    std::string cache_size_before;
    // Its pages were let go while idle, and no caller had it since (see
    // PoolSettings::writer_cache_idle).
    bool cache_let_go = false;
  };
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Slot> slot)
      : pool_(std::move(pool)), slot_(std::move(slot)), db_(&slot_->db) {}
  // A connection another holder keeps checked out (a turn's open transaction): not given back.
  explicit PooledConnection(base::Database& borrowed) : db_(&borrowed) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Slot> slot_;
  base::Database* db_ = nullptr;
  // Held while this is the writer connection; let go after the connection is back.
  std::optional<base::FifoMutex::Guard> writer_turn_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Counts `max_size` places as open from the start. The first connection is opened before it
  // returns, failing with the pool's time-out text when it cannot be opened within the acquire
  // time-out; each other place is opened by the first caller that finds no idle connection.
  static PoolResult<std::shared_ptr<ConnectionPool>> build(PoolSettings settings);

  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The writes that join the pool's write transactions before they commit; held weakly.
  void set_commit_rider(std::weak_ptr<CommitRider> rider);
  std::shared_ptr<CommitRider> commit_rider() const;

  // Waits at most the acquire time-out for a free connection.
  PoolResult<PooledConnection> acquire();
  // Waits at most `wait` (zero: takes a connection only if one is free or can be opened now).
  PoolResult<PooledConnection> acquire(std::chrono::milliseconds wait);
  // With `writer_wait`: the one connection kept for the writers that take turns one after the
  // other (a turn's transaction, a session save), handed to them in the order they asked. SQLite
  // drops a connection's page cache whenever another connection has committed since its last
  // transaction; writes through one connection find the pages the previous write left. It is one
  // of the `max_size` places, taken as acquire(wait) takes one when first needed, kept for the
  // writers while idle, and given to any caller when every other place is taken. Waits at most
  // the busy time-out for it, then (as without `writer_wait`) gives out a connection as
  // acquire(wait) does.
  PoolResult<PooledConnection> acquire_writer(std::chrono::milliseconds wait);
  PoolResult<PooledConnection> acquire_writer();
  // For a short read: the writer connection when it is idle and no writer is queued for it,
  // else as acquire(wait). Its page cache outlasts the writers' commits, which drop every other
  // connection's, so a read of what the turns keep writing finds its pages there. A writer
  // that asks meanwhile waits for the read as for another writer.
  PoolResult<PooledConnection> acquire_reader(std::chrono::milliseconds wait);

  const PoolSettings& settings() const { return settings_; }
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

  // One maintenance pass now: closes idle connections past their lifetime or idle time; their
  // places stay counted and are opened again when a caller needs them. With
  // `writer_cache_idle`, the idle writers' connection lets go of its pages. The background pass
  // calls it on its interval.
  void maintain();

 private:
  using Slot = PooledConnection::Slot;
  explicit ConnectionPool(PoolSettings settings);
  friend class PooledConnection;
  friend class TurnWrites;

  base::SqliteResult<std::unique_ptr<Slot>> open_slot() const;
  bool usable(Slot& slot, std::chrono::steady_clock::time_point now) const;
  void become_writer(Slot& slot) const;
  // The writers' connection when it is open and still usable (one that is not is closed); the
  // caller holds the writers' turn.
  std::unique_ptr<Slot> take_writer();
  static void stop_being_writer(Slot& slot);
  // With `writer_cache_max_kib`: counts the page reads of a write that the writers' connection
  // ends (the caller holds the writers' turn), and grows its cache once they show it too small.
  void count_writer_reads(Slot& slot);
  // With `writer_cache_idle`: the writers' connection's pages let go when it has been idle
  // that long, under the writers' turn taken only if free.
  void let_go_of_idle_writer_cache();
  void give_back(std::unique_ptr<Slot> slot);
  void maintenance_loop(std::stop_token stop);
  void checkpoint_loop(std::stop_token stop);
  // Asks the database-file syncer for a sync, starting it on the first ask (the checkpoint
  // thread's).
  void ask_for_file_sync();
  void file_sync_loop(std::stop_token stop);

  PoolSettings settings_;
  std::shared_ptr<base::WriteLockSignal> writers_ = base::make_write_lock_signal();
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Slot>> idle_;
  std::size_t open_ = 0;     // idle + checked out + being opened + pending
  std::size_t pending_ = 0;  // places counted in open_ whose connection is not open
  std::optional<std::string> last_error_;
  // The writer connection while nobody has it checked out (counted in `open_`, not among the
  // idle ones); taken by the holder of `writer_turns_`, or by any caller when no other place
  // is left.
  std::unique_ptr<Slot> writer_;
  base::FifoMutex writer_turns_;
  // The writers' cache size now, in KiB (`writer_cache_kib` until it grows), and the page
  // look-ups and reads of writes made on it while it was full, since it last grew or was
  // judged; touched only by the holder of the writers' turn.
  std::int64_t writer_cache_kib_ = 0;
  std::int64_t full_lookups_ = 0;
  std::int64_t full_reads_ = 0;
  mutable std::mutex rider_mutex_;
  std::weak_ptr<CommitRider> rider_;
  // The turns whose rows wait to be written together (see TurnWrites::write_together).
  std::unique_ptr<TurnRowQueue> turn_rows_;
  std::condition_variable_any maintenance_wake_;
  std::jthread maintenance_;
  // With `writer_wait`: syncs the database file, through a descriptor of its own, when the
  // checkpoint thread asks (see checkpoint_loop). Started by its first ask.
  std::mutex file_sync_mutex_;
  std::condition_variable_any file_sync_wanted_;
  bool file_sync_asked_ = false;
  std::jthread file_syncer_;
  // With `writer_wait`: checkpoints the log when a commit asks for it, on a connection of its
  // own. Last, so that it stops first.
  std::jthread checkpointer_;
};

}  // namespace velmiros::memory
