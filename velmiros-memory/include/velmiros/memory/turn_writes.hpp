// One write transaction for what a turn leaves in the main database once its answer is known
// (the session, usage, prompt accounting, compression events, the remembered text, the audit
// entry), so that they land together: all of them, or none after a crash. Begun only after the
// turn's model and tool calls; the thread that began it writes through it until it commits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velmiros/memory/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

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

  // For a store keeping in-memory state in step with its rows: `lock` is held until the
  // transaction ends, and `undo` runs (with the lock still held) when it rolls back.
  void hold_until_end(std::unique_lock<std::mutex> lock, std::function<void()> undo);

  // The transaction this thread has open on `pool`, if any.
  static TurnWrites* current(const ConnectionPool& pool);
  // Whether this thread has one open on any pool.
  static bool any_current();

 private:
  friend MemoryResult<PooledConnection> checkout(ConnectionPool& pool);
  friend MemoryResult<PooledConnection> checkout_writer(ConnectionPool& pool);
  PooledConnection borrow() { return PooledConnection(connection_->db()); }
  void end(bool committed);

  std::shared_ptr<ConnectionPool> pool_;
  std::optional<PooledConnection> connection_;
  TurnWrites* outer_ = nullptr;  // another one this thread had open before
  struct Held {
    std::unique_lock<std::mutex> lock;
    std::function<void()> undo;
  };
  std::vector<Held> held_;
};

}  // namespace velmiros::memory
