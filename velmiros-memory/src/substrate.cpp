// Opening the main database: first connection, migrations, then the pool.
#include "velmiros/memory/substrate.hpp"

#include <algorithm>

#include "velmiros/base/log.hpp"
#include "velmiros/base/sqlite.hpp"
#include "velmiros/memory/migration.hpp"

namespace velmiros::memory {

// Brings up the main database and puts the substrate together on top of it.
// `open_memory_substrate` has the pool built first, then lets the settings choose the semantic
// store's backend, and hands both to the constructor. The migrations run on a separate connection
// that is closed before the pool is built. A database failure ends the opening with an error,
// while trouble with the HTTP backend is only logged.
MemoryResult<std::shared_ptr<ConnectionPool>> open_memory_pool(
    const std::filesystem::path& path, const types::MemoryConfig& settings) {
  // Kept between 1 and INT32_MAX milliseconds: 0 becomes 1, as SQLite takes a timeout of zero to
  // mean no waiting at all, and 5000000000 becomes 2147483647.
  const std::uint64_t busy = std::max<std::uint64_t>(settings.busy_timeout_ms, 1);
  const std::string busy_text = std::to_string(std::min<std::uint64_t>(busy, INT32_MAX));
  {
    auto first = base::Database::open(path);
    if (!first) return std::unexpected(sqlite_failure(first.error()));
    // Set before the migrations, so that they wait for a lock held elsewhere instead of failing at
    // once.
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
  // `foreign_keys` and `busy_timeout` belong to a connection, not to the file, so the settings of
  // the first connection do not carry over to the pool's.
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

SemanticStore select_memory_backend(std::shared_ptr<ConnectionPool> pool,
                                    const types::MemoryConfig& settings) {
  static const base::Logger logger("velmiros_memory::substrate");
  if (settings.backend != "http") return SemanticStore(std::move(pool));
  if (!settings.http_url || !settings.http_token_env) {
    logger.warn("backend=http but http_url/http_token_env not set, falling back to SQLite");
    return SemanticStore(std::move(pool));
  }
  auto client = MemoryApiClient::create(*settings.http_url, *settings.http_token_env);
  if (!client) {
    logger.warn("Failed to create HTTP memory client, falling back to SQLite",
                {{"error", client.error().text()}});
    return SemanticStore(std::move(pool));
  }
  // The outcome changes only the log line: the client goes to the store either way.
  if (auto health = (*client)->check_health()) {
    logger.info("HTTP memory backend connected", {{"url", *settings.http_url}});
  } else {
    logger.warn("HTTP memory backend health check failed, will retry on use",
                {{"url", *settings.http_url}, {"error", health.error().text()}});
  }
  return SemanticStore(std::move(pool), std::move(*client));
}

// The stores are built from the member `pool_`, because the parameter has been moved from by then.
// This needs `pool_` to be declared before them in the class, as members are initialised in
// declaration order.
MemorySubstrate::MemorySubstrate(std::shared_ptr<ConnectionPool> pool, SemanticStore semantic,
                                 float decay_rate)
    : pool_(std::move(pool)),
      agents_(pool_),
      semantic_(std::move(semantic)),
      kv_(pool_),
      sessions_(pool_),
      canonical_(pool_),
      knowledge_(pool_),
      tasks_(pool_),
      devices_(pool_),
      missions_(pool_),
      decay_rate_(decay_rate) {}

MemoryResult<std::shared_ptr<MemorySubstrate>> open_memory_substrate(
    const std::filesystem::path& path, float decay_rate, const types::MemoryConfig& settings) {
  auto pool = open_memory_pool(path, settings);
  if (!pool) return std::unexpected(pool.error());
  // Passes a copy of the shared pointer; the pool may be moved away only in the next statement.
  auto semantic = select_memory_backend(*pool, settings);
  return std::make_shared<MemorySubstrate>(std::move(*pool), std::move(semantic), decay_rate);
}

// No connection, a statement that cannot be prepared and a failed step all give false; only a row
// read back gives true.
bool probe_memory_db(const MemorySubstrate& substrate) {
  auto connection = substrate.pool()->acquire();
  if (!connection) return false;
  auto statement = connection->db().prepare("SELECT 1");
  if (!statement) return false;
  return statement->step().value_or(false);
}

}  // namespace velmiros::memory
