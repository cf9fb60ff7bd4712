// Opening the main database: first connection, migrations, then the pool.
#include "velmiros/memory/substrate/substrate.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sessions/session_save_batch.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/memory/db/migration.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"
#include "velmiros/memory/sessions/pending_messages.hpp"
#include "velmiros/memory/turn_writes/graph_turn_journal.hpp"

namespace velmiros::memory {

namespace {

const base::Logger& session_logger() {
  static const base::Logger instance("velmiros_memory::session");
  return instance;
}

const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::substrate");
  return instance;
}

}  // namespace

MemoryResult<std::shared_ptr<ConnectionPool>> open_memory_pool(
    const std::filesystem::path& path, const types::MemoryConfig& settings) {
  const std::uint64_t busy = std::max<std::uint64_t>(settings.busy_timeout_ms, 1);
  const std::string busy_text = std::to_string(std::min<std::uint64_t>(busy, INT32_MAX));
  auto first = base::Database::open(path);
  if (!first) return std::unexpected(sqlite_failure(first.error()));
  if (auto done = first->exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=" + busy_text + ";");
      !done) {
    return std::unexpected(sqlite_failure(done.error()));
  }
  if (auto migrated = run_migrations(*first); !migrated) return std::unexpected(migrated.error());
  if (auto indexed = create_query_indexes(*first); !indexed) {
    return std::unexpected(indexed.error());
  }
  if (auto indexed = create_memory_text_index(*first); !indexed) {
    return std::unexpected(indexed.error());
  }
  if (auto dropped = drop_unread_indexes(*first); !dropped) {
    // Tried again at the next start; meanwhile the turns' commits only keep them up to date.
    logger().warn("Failed to drop indexes no statement reads: " + dropped.error().message);
  }
  if (auto journal = create_graph_turn_journal(*first); !journal) {
    return std::unexpected(journal.error());
  }
  // A user message a turn kept before its model call, when the daemon stopped before the
  // turn saved its session, goes into the session before anything reads it.
  if (auto pending = create_pending_messages(*first); !pending) {
    return std::unexpected(pending.error());
  }
  // The canonical sessions' tail rows likewise, so that every history starts as one row.
  if (auto tails = create_canonical_tails(*first); !tails) {
    return std::unexpected(tails.error());
  }
  if (auto folded = fold_canonical_tails(*first); !folded) {
    session_logger().warn("Failed to fold canonical session tails into their rows: " +
                          folded.error().text());
  }
  if (auto folded = fold_pending_messages(*first); !folded) {
    // Kept for the next start; the database opens all the same.
    session_logger().warn("Failed to fold kept user messages into their sessions: " +
                          folded.error().text());
  } else if (*folded > 0) {
    session_logger().info("User messages of interrupted turns folded into their sessions",
                          {{"messages", *folded}});
  }
  PoolSettings pool_settings;
  pool_settings.path = path;
  pool_settings.max_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(settings.max_connections, 1, 512));
  pool_settings.acquire_timeout = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(settings.acquire_timeout_ms, 1, INT32_MAX));
  pool_settings.initialiser =
      "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA busy_timeout=" + busy_text +
      "; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-4096; PRAGMA cache_spill=4096;";
  pool_settings.writer_wait = std::chrono::milliseconds(std::min<std::uint64_t>(busy, INT32_MAX));
  // The writers' connection keeps the pages every agent's turn rows touch (about 10 MiB with 100
  // agents, a few hundred KiB with one), filled as they are written: it begins at 1 MiB and
  // grows while that is too small for what the writes come back to (a long session saved whole
  // again, many agents' turns). One agent's turns, however long its history, read about one
  // page in seven thousand again at 1 MiB: a larger cache would only hold rows written once.
  // A transaction's changed pages stay in memory up to 16 MiB (`cache_spill`, in pages) whatever
  // the cache's size, so a large write made while the cache is small is not written out to the
  // log half-way. The other connections' caches are dropped whenever it commits, so they stay at
  // 4 MiB.
  pool_settings.writer_cache_kib = 1024;
  pool_settings.writer_cache_max_kib = 16384;
  // Between conversations (no turn for a whole maintenance pass) the writers' pages, mostly rows
  // written once, go back to the system: up to 16 MiB held by an idle daemon otherwise.
  pool_settings.writer_cache_idle = pool_settings.maintenance_interval;
  // The pool's first connection opens while the migrations' one is still open: the close of a
  // database's last connection checkpoints its log and deletes the log and its index file, which
  // the pool's connection would only make again.
  auto pool = ConnectionPool::build(std::move(pool_settings));
  if (!pool) return std::unexpected(MemoryError::memory(pool.error().message));
  return *pool;
}

SemanticStore select_memory_backend(std::shared_ptr<ConnectionPool> pool,
                                    const types::MemoryConfig& settings) {
  if (settings.backend != "http") return SemanticStore(std::move(pool));
  if (!settings.http_url || !settings.http_token_env) {
    logger().warn("backend=http but http_url/http_token_env not set, falling back to SQLite");
    return SemanticStore(std::move(pool));
  }
  auto client = MemoryApiClient::create(*settings.http_url, *settings.http_token_env);
  if (!client) {
    logger().warn("Failed to create HTTP memory client, falling back to SQLite",
                  {{"error", client.error().text()}});
    return SemanticStore(std::move(pool));
  }
  if (auto health = (*client)->check_health()) {
    logger().info("HTTP memory backend connected",
                  {{"url", base::url_for_log(*settings.http_url)}});
  } else {
    logger().warn(
        "HTTP memory backend health check failed, will retry on use",
        {{"url", base::url_for_log(*settings.http_url)}, {"error", health.error().text()}});
  }
  return SemanticStore(std::move(pool), std::move(*client));
}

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
      decay_rate_(decay_rate),
      save_batch_(std::make_shared<SessionSaveBatch>(pool_)),
      workers_(std::make_unique<BlockingWorkers>(
          std::min<std::size_t>(pool_->settings().max_size, 16))) {
  pool_->set_commit_rider(save_batch_);
}

MemoryResult<void> MemorySubstrate::save_session_here(const Session& session,
                                                      EncodedSession encoded) const {
  return save_batch_->save(sessions_, session, std::move(encoded));
}

PendingResult<SessionSyncState> MemorySubstrate::save_session_async(const Session& session) const {
  return run_blocking(
      [store = sessions_, batch = save_batch_, session]() -> MemoryResult<SessionSyncState> {
        VELMIROS_TRY(auto encoded, SessionStore::encode_session(session));
        if (auto saved = batch->save(store, session, std::move(encoded)); !saved) {
          return std::unexpected(saved.error());
        }
        return session.sync;
      });
}

PendingResult<SessionSyncState> MemorySubstrate::save_session_async(const Session& session,
                                                                    EncodedSession encoded) const {
  Session fields{.id = session.id,
                 .agent_id = session.agent_id,
                 .context_window_tokens = session.context_window_tokens,
                 .label = session.label,
                 .last_tool_activity_unix_ms = session.last_tool_activity_unix_ms,
                 .sync = session.sync};
  return run_blocking([store = sessions_, batch = save_batch_, fields = std::move(fields),
                       encoded = std::move(encoded)]() mutable -> MemoryResult<SessionSyncState> {
    if (auto saved = batch->save(store, fields, std::move(encoded)); !saved) {
      return std::unexpected(saved.error());
    }
    return fields.sync;
  });
}

PendingResult<std::vector<MemoryFragment>> MemorySubstrate::recall_memories_async(
    std::string query, std::size_t limit, std::optional<MemoryFilter> filter,
    std::optional<std::vector<float>> query_embedding) const {
  return run_blocking([store = semantic_, query = std::move(query), limit,
                       filter = std::move(filter), embedding = std::move(query_embedding)]() {
    return store.recall_memories(query, limit, filter, embedding);
  });
}

PendingResult<base::Uuid> MemorySubstrate::remember_memory_async(
    const base::Uuid& agent_id, std::string content, MemorySource source, std::string scope,
    JsonMap metadata, std::optional<std::vector<float>> embedding) const {
  return run_blocking([store = semantic_, agent_id, content = std::move(content), source,
                       scope = std::move(scope), metadata = std::move(metadata),
                       embedding = std::move(embedding)]() mutable {
    return store.remember_memory(agent_id, content, source, scope, std::move(metadata),
                                 std::move(embedding));
  });
}

PendingResult<std::vector<MemoryFragment>> MemorySubstrate::recall_async(
    std::string query, std::size_t limit, std::optional<MemoryFilter> filter) const {
  return recall_memories_async(std::move(query), limit, std::move(filter), std::nullopt);
}

PendingResult<base::Uuid> MemorySubstrate::remember_async(const base::Uuid& agent_id,
                                                          std::string content, MemorySource source,
                                                          std::string scope,
                                                          JsonMap metadata) const {
  return remember_memory_async(agent_id, std::move(content), source, std::move(scope),
                               std::move(metadata), std::nullopt);
}

PendingResult<std::string> MemorySubstrate::add_entity_async(KnowledgeEntity entity) const {
  return run_blocking([store = knowledge_, entity = std::move(entity)]() mutable {
    return store.upsert_entity(std::move(entity));
  });
}

PendingResult<std::string> MemorySubstrate::add_relation_async(KnowledgeRelation relation) const {
  return run_blocking([store = knowledge_, relation = std::move(relation)]() mutable {
    return store.add_relation(std::move(relation));
  });
}

PendingResult<std::vector<KnowledgeMatch>> MemorySubstrate::query_graph_async(
    KnowledgePattern pattern) const {
  return run_blocking([store = knowledge_, pattern = std::move(pattern)]() mutable {
    return store.query_knowledge_graph(std::move(pattern));
  });
}

PendingResult<ConsolidationReport> MemorySubstrate::consolidate_async() const {
  return run_blocking(
      [pool = pool_, rate = decay_rate_]() { return decay_memory_confidence(*pool, rate); });
}

PendingResult<std::string> MemorySubstrate::enqueue_task_async(
    std::string title, std::string description, std::optional<std::string> assigned_to,
    std::optional<std::string> created_by, std::optional<nlohmann::json> payload,
    std::int64_t priority) const {
  return run_blocking([store = tasks_, title = std::move(title),
                       description = std::move(description), assigned_to = std::move(assigned_to),
                       created_by = std::move(created_by), payload = std::move(payload),
                       priority]() {
    return store.enqueue_task(title, description, assigned_to, created_by, payload, priority);
  });
}

MemoryResult<std::shared_ptr<MemorySubstrate>> open_memory_substrate(
    const std::filesystem::path& path, float decay_rate, const types::MemoryConfig& settings) {
  auto pool = open_memory_pool(path, settings);
  if (!pool) return std::unexpected(pool.error());
  auto semantic = select_memory_backend(*pool, settings);
  return std::make_shared<MemorySubstrate>(std::move(*pool), std::move(semantic), decay_rate);
}

namespace {

bool answers_select_one(PooledConnection& connection) {
  auto statement = connection.db().prepare("SELECT 1");
  if (!statement) return false;
  return statement->step().value_or(false);
}

}  // namespace

std::optional<bool> probe_memory_db_now(const MemorySubstrate& substrate) {
  auto connection = substrate.pool()->acquire(std::chrono::milliseconds(0));
  if (!connection) {
    // Every connection checked out is no answer yet; one that cannot be opened is a failure.
    if (connection.error().kind == PoolErrorKind::Busy) return std::nullopt;
    return false;
  }
  return answers_select_one(*connection);
}

}  // namespace velmiros::memory
