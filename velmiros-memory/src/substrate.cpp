// Opening the main database: first connection, migrations, then the pool.
#include "velmiros/memory/substrate.hpp"

#include <algorithm>

#include "velmiros/base/sqlite.hpp"
#include "velmiros/memory/migration.hpp"

namespace velmiros::memory {

MemoryResult<std::shared_ptr<ConnectionPool>> open_memory_pool(const std::filesystem::path& path,
                                                               const MemoryOpenSettings& settings) {
  const std::uint64_t busy = std::max<std::uint64_t>(settings.busy_timeout_ms, 1);
  const std::string busy_text = std::to_string(std::min<std::uint64_t>(busy, INT32_MAX));
  {
    auto first = base::Database::open(path);
    if (!first) return std::unexpected(sqlite_failure(first.error()));
    if (auto done = first->exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=" + busy_text + ";");
        !done) {
      return std::unexpected(sqlite_failure(done.error()));
    }
    if (auto migrated = run_migrations(*first); !migrated) {
      return std::unexpected(MemoryError::memory(migrated.error()));
    }
  }
  PoolSettings pool_settings;
  pool_settings.path = path;
  pool_settings.max_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(settings.max_connections, 1, 512));
  pool_settings.acquire_timeout = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(settings.acquire_timeout_ms, 1, INT32_MAX));
  pool_settings.initialiser =
      "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA busy_timeout=" + busy_text + ";";
  auto pool = ConnectionPool::build(std::move(pool_settings));
  if (!pool) return std::unexpected(MemoryError::memory(pool.error()));
  return *pool;
}

MemoryResult<PooledConnection> checkout(ConnectionPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(MemoryError::internal(connection.error()));
  return std::move(*connection);
}

MemorySubstrate::MemorySubstrate(std::shared_ptr<ConnectionPool> pool, float decay_rate)
    : pool_(std::move(pool)), decay_rate_(decay_rate) {}

MemoryResult<std::shared_ptr<MemorySubstrate>> open_memory_substrate(
    const std::filesystem::path& path, float decay_rate, const MemoryOpenSettings& settings) {
  auto pool = open_memory_pool(path, settings);
  if (!pool) return std::unexpected(pool.error());
  return std::make_shared<MemorySubstrate>(std::move(*pool), decay_rate);
}

bool probe_memory_db(const MemorySubstrate& substrate) {
  auto connection = substrate.pool()->acquire();
  if (!connection) return false;
  auto statement = connection->db().prepare("SELECT 1");
  if (!statement) return false;
  return statement->step().value_or(false);
}

}  // namespace velmiros::memory
