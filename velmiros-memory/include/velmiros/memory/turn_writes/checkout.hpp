// The connection a store operation works on: the one of the turn's write transaction when this
// thread has one open on the pool, else one checked out of the pool under the caller's deadline.
#pragma once

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

// Checks out a connection for one store operation; no free connection within the acquire
// time-out is an Internal error with the pool's text.
MemoryResult<PooledConnection> checkout(ConnectionPool& pool);
// The same for an operation that begins a write transaction at once: the pool's writer
// connection (ConnectionPool::acquire_writer).
MemoryResult<PooledConnection> checkout_writer(ConnectionPool& pool);
// The same for a short read that writes nothing and asks for no writer's connection while it
// holds this one (which may be that connection): see ConnectionPool::acquire_reader.
MemoryResult<PooledConnection> checkout_reader(ConnectionPool& pool);

}  // namespace velmiros::memory
