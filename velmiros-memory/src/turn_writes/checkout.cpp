// Checking out a store operation's connection.
#include "velmiros/memory/turn_writes/checkout.hpp"

#include <algorithm>
#include <chrono>

#include "velmiros/memory/db/work_deadline.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"

namespace velmiros::memory {

namespace {

// A check-out under the calling thread's deadline waits no longer than the deadline leaves,
// and the connection's statements stop at it.
template <class Acquire>
MemoryResult<PooledConnection> checkout_within(ConnectionPool& pool, Acquire acquire) {
  WorkDeadline* deadline = WorkDeadline::current();
  auto connection = deadline ? acquire(deadline->checkout_wait(pool.settings().acquire_timeout))
                             : acquire(pool.settings().acquire_timeout);
  if (!connection) {
    if (deadline) deadline->checkout_failed();
    return std::unexpected(MemoryError::internal(connection.error().message));
  }
  if (deadline) WorkDeadline::watch(connection->db());
  return std::move(*connection);
}

}  // namespace

MemoryResult<PooledConnection> checkout(ConnectionPool& pool) {
  if (TurnWrites* writes = TurnWrites::current(pool)) return writes->borrow();
  return checkout_within(pool, [&](std::chrono::milliseconds wait) { return pool.acquire(wait); });
}

MemoryResult<PooledConnection> checkout_writer(ConnectionPool& pool) {
  if (TurnWrites* writes = TurnWrites::current(pool)) return writes->borrow();
  // The writer's place is waited for at most the busy time-out, then any place for `wait`:
  // under a deadline the two waits together stay within the deadline's.
  return checkout_within(pool, [&](std::chrono::milliseconds wait) {
    if (!WorkDeadline::current()) return pool.acquire_writer(wait);
    const auto turn = pool.settings().writer_wait.value_or(std::chrono::milliseconds(0));
    return pool.acquire_writer(wait - std::min(wait / 2, turn));
  });
}

MemoryResult<PooledConnection> checkout_reader(ConnectionPool& pool) {
  // Inside a turn's transaction: its connection, as checkout() lends it.
  if (TurnWrites::current(pool)) return checkout(pool);
  return checkout_within(pool,
                         [&](std::chrono::milliseconds wait) { return pool.acquire_reader(wait); });
}

}  // namespace velmiros::memory
