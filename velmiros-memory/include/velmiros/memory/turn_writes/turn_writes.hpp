// One write transaction for what a turn leaves in the main database once its answer is known
// (the session, usage, prompt accounting, compression events, the remembered text, the audit
// entry), so that they land together: all of them, or none after a crash. Begun only after the
// turn's model and tool calls; the thread that began it writes through it until it commits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

struct TurnRowsWaiting;
struct TurnRowQueue;

class TurnWrites {
 public:
  // Nothing is begun yet; `pool` null: begin() does nothing and every store keeps its own.
  explicit TurnWrites(std::shared_ptr<ConnectionPool> pool);
  // Rolls back what was not committed.
  ~TurnWrites();
  TurnWrites(const TurnWrites&) = delete;
  TurnWrites& operator=(const TurnWrites&) = delete;

  // Checks a connection out and begins the transaction (BEGIN IMMEDIATE); from then on every
  // store call of this thread on the pool (`checkout`) writes in it, store transactions
  // becoming savepoints of it, and the substrate's asynchronous calls run on this thread.
  // Begun already, or without a pool: nothing. A failure leaves the stores on their own.
  MemoryResult<void> begin();
  bool active() const { return connection_.has_value(); }

  // Commits and ends the binding; nothing when not begun. A failed commit rolls back.
  MemoryResult<void> commit();
  // Takes back everything written in it and ends the binding; nothing when not begun.
  void rollback() {
    if (active()) end(false);
  }

  // Writes a turn's rows and commits them. `rows` runs once, its store calls on the pool
  // writing in one write transaction, and answers whether its rows are kept (false: they are
  // taken back). Turns that come while another one writes go together: the thread that begins
  // the transaction also runs the `rows` of the turns queued behind it, in the order they came,
  // each in a savepoint of its own (rows taken back, or a call that throws, take back only that
  // turn's rows), and commits them at once. Every caller returns only after the transaction
  // holding its rows has ended, with that transaction's outcome ({} when it kept nothing); an
  // exception thrown by its `rows` is thrown again on its own thread. `rows` may therefore run
  // on another thread: it must not need anything of its caller's thread.
  // When no transaction can be begun, `alone` is called with the reason and `rows` runs on the
  // caller's thread, each store keeping its own transactions. Begun already, or without a pool:
  // `rows` runs here, in this transaction (if any), which then ends.
  // Turns' rows in one transaction: each turn of a group waits for the rows of all the others,
  // so that beyond a few the wait costs more than the commits saved. Every table and index a
  // turn writes costs the commit a page whatever its rows, so the more turns share it, the
  // fewer pages each turn's rows take.
  static constexpr std::size_t kMaxTurnsTogether = 6;
  MemoryResult<void> write_together(const std::function<bool()>& rows,
                                    const std::function<void(const MemoryError&)>& alone);
  // A small write (a session save) that goes with the turns' rows: queued as a turn's rows
  // are and written the same way, but not counted among the turns a group holds (a group
  // takes at most kMaxWritesTogether writes in all). Under a WorkDeadline of the caller it
  // waits in the queue no longer than a connection check-out would (then the pool's time-out
  // error); once a writer has taken it, until that transaction ends. When this caller writes
  // the group, its deadline does not cut the others' rows (nor its own) short. No transaction
  // to be begun: `rows` runs on the caller's thread under its deadline, as on its own.
  static constexpr std::size_t kMaxWritesTogether = 16;
  MemoryResult<void> write_with_turns(const std::function<bool()>& rows);
  // A small write that can wait (bookkeeping): queued as write_with_turns queues it, but it
  // waits for the next group, begun by whoever comes next, to take it along instead of
  // beginning a transaction of its own. It begins one itself only at `until`, once `hurry` is
  // asked to stop, or when others queue behind it while nobody writes.
  MemoryResult<void> write_with_next_turns(const std::function<bool()>& rows,
                                           std::chrono::steady_clock::time_point until,
                                           std::stop_token hurry);

  // Whether turns' rows are being written together on `pool`: a commit is coming, with the
  // pool's commit rider called before it and told once it has ended.
  static bool writing_together(const ConnectionPool& pool);

  // Whether a lock of `mutex` is among those held until the end.
  bool holds(const std::mutex& mutex) const;

  // For a store keeping in-memory state in step with its rows: `lock` is held until the
  // transaction ends, and `undo` runs (with the lock still held) when it rolls back.
  void hold_until_end(std::unique_lock<std::mutex> lock, std::function<void()> undo);

  // SQLite's data version on the transaction's connection (the count of other connections'
  // commits it has seen), read once for the transaction: no other connection commits while it
  // is open. nullopt when not begun or when it cannot be read.
  std::optional<std::int64_t> data_version();
  // The transaction this thread has open on `pool`, if any.
  static TurnWrites* current(const ConnectionPool& pool);
  // Whether this thread has one open on any pool.
  static bool any_current();

 private:
  friend MemoryResult<PooledConnection> checkout(ConnectionPool& pool);
  friend MemoryResult<PooledConnection> checkout_writer(ConnectionPool& pool);
  PooledConnection borrow() { return PooledConnection(connection_->db()); }
  void end(bool committed);
  struct Patience {
    std::chrono::steady_clock::time_point until;
    std::stop_token hurry;
  };
  MemoryResult<void> queue_and_write(const std::function<bool()>& rows,
                                     const std::function<void(const MemoryError&)>& alone,
                                     bool light, const Patience* patience = nullptr);
  // Runs the waiting turns' rows in this open transaction, as write_together describes;
  // `lock` (the queue's) is held on entry and let go on return.
  void write_group(TurnRowQueue& queue, std::unique_lock<std::mutex>& lock);
  // One turn's rows in a savepoint; false when the database has ended the transaction.
  bool write_member(TurnRowsWaiting& waiting);
  // The first rows of the group, with nothing else written in the transaction yet: without a
  // savepoint, whose statement journal would keep a copy of every page they change. Taken back,
  // they are rolled back with the transaction, which is begun again for the rows after them;
  // false when it cannot be (or the database has ended it).
  bool write_first(TurnRowsWaiting& waiting);

  std::shared_ptr<ConnectionPool> pool_;
  std::optional<PooledConnection> connection_;
  TurnWrites* outer_ = nullptr;               // another one this thread had open before
  std::optional<std::int64_t> data_version_;  // as read in the open transaction
  struct Held {
    std::unique_lock<std::mutex> lock;
    std::function<void()> undo;
  };
  static constexpr std::size_t kHeldReserved = 8;
  std::vector<Held> held_;
};

}  // namespace velmiros::memory
