// The memory substrate: the main database opened once at boot, migrated on a connection of its
// own, and shared by every store through one bounded connection pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "velmiros/memory/agents/agent_store.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/knowledge/knowledge.hpp"
#include "velmiros/memory/kv/kv_store.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/memory/missions/mission_stats.hpp"
#include "velmiros/memory/pairing/paired_devices.hpp"
#include "velmiros/memory/semantic/consolidation.hpp"
#include "velmiros/memory/semantic/semantic.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/memory/substrate/blocking_work.hpp"
#include "velmiros/memory/tasks/task_queue.hpp"
#include "velmiros/types/config/memory.hpp"

namespace velmiros::memory {

// The pool of the main database, sized by the `[memory]` section (max_connections clamped to
// 1..512, acquire and busy time-outs of at least 1 ms): opens (creating) the file, switches it to
// write-ahead logging with the busy time-out, migrates it on that first connection, then builds the
// pool whose connections each run "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA
// busy_timeout=N;" and then synchronous=NORMAL: a commit is in the log when it returns, so a
// killed daemon keeps it, and the log is synced at checkpoints only (a power loss may take back
// the commits since the last one, never corrupt the file). A transaction waiting for the write
// lock is woken by the pool's next commit, and the log is checkpointed by a thread of the pool
// (see PoolSettings::writer_wait). Every failure is a Memory error with the underlying text.
MemoryResult<std::shared_ptr<ConnectionPool>> open_memory_pool(const std::filesystem::path& path,
                                                               const types::MemoryConfig& settings);

// The semantic-memory store on the pool, with the remote service's client when `backend` is
// "http" and both `http_url` and `http_token_env` are set. Never fails: a misconfigured or
// unreachable service is logged and the local table serves alone (unreachable: the client stays
// and is tried again on use).
SemanticStore select_memory_backend(std::shared_ptr<ConnectionPool> pool,
                                    const types::MemoryConfig& settings);

class SessionSaveBatch;

class MemorySubstrate {
 public:
  MemorySubstrate(std::shared_ptr<ConnectionPool> pool, SemanticStore semantic, float decay_rate);

  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
  float decay_rate() const { return decay_rate_; }

  // Every store shares the one pool.
  const AgentStore& agents() const { return agents_; }
  const SemanticStore& semantic() const { return semantic_; }
  const KvStore& kv() const { return kv_; }
  const SessionStore& sessions() const { return sessions_; }
  const CanonicalSessionStore& canonical_sessions() const { return canonical_; }
  const KnowledgeStore& knowledge() const { return knowledge_; }
  const TaskQueue& tasks() const { return tasks_; }
  const PairedDeviceStore& paired_devices() const { return devices_; }
  const MissionStatsStore& missions() const { return missions_; }

  // The same store calls off the caller's thread. Each takes copies of what it needs, so the
  // work does not depend on the caller's data and runs to its end even when nobody waits.
  // The save works on a copy: its answer is the sync state the save left, which the caller
  // puts back into its own record so that its next save appends only what is new. Saves that
  // wait for the write lock at the same time are committed together; each answer comes after
  // its save's commit.
  PendingResult<SessionSyncState> save_session_async(const Session& session) const;
  // The same save of a session the caller has encoded already (`encoded` is
  // `SessionStore::encode_session` of this very session): the workers get the session's row
  // fields and sync state without its messages, which the encoding holds.
  PendingResult<SessionSyncState> save_session_async(const Session& session,
                                                     EncodedSession encoded) const;
  // The same save on the caller's thread (its sync state left in `session`), committed with
  // the other saves waiting for the write lock meanwhile: in the transaction of a writer about
  // to commit, or together with them. Under the caller's WorkDeadline as any store call.
  MemoryResult<void> save_session_here(const Session& session, EncodedSession encoded) const;
  PendingResult<std::vector<MemoryFragment>> recall_memories_async(
      std::string query, std::size_t limit, std::optional<MemoryFilter> filter,
      std::optional<std::vector<float>> query_embedding) const;
  PendingResult<base::Uuid> remember_memory_async(
      const base::Uuid& agent_id, std::string content, MemorySource source, std::string scope,
      JsonMap metadata, std::optional<std::vector<float>> embedding) const;
  // Without embeddings: the text recall, and a memory stored without a vector.
  PendingResult<std::vector<MemoryFragment>> recall_async(std::string query, std::size_t limit,
                                                          std::optional<MemoryFilter> filter) const;
  PendingResult<base::Uuid> remember_async(const base::Uuid& agent_id, std::string content,
                                           MemorySource source, std::string scope,
                                           JsonMap metadata) const;
  PendingResult<std::string> add_entity_async(KnowledgeEntity entity) const;
  PendingResult<std::string> add_relation_async(KnowledgeRelation relation) const;
  PendingResult<std::vector<KnowledgeMatch>> query_graph_async(KnowledgePattern pattern) const;
  PendingResult<ConsolidationReport> consolidate_async() const;
  PendingResult<std::string> enqueue_task_async(std::string title, std::string description,
                                                std::optional<std::string> assigned_to,
                                                std::optional<std::string> created_by,
                                                std::optional<nlohmann::json> payload,
                                                std::int64_t priority) const;

  // Runs any work returning a MemoryResult on the workers.
  template <class Work>
  auto run_blocking(Work work) const {
    return workers_->run(std::move(work));
  }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  AgentStore agents_;
  SemanticStore semantic_;
  KvStore kv_;
  SessionStore sessions_;
  CanonicalSessionStore canonical_;
  KnowledgeStore knowledge_;
  TaskQueue tasks_;
  PairedDeviceStore devices_;
  MissionStatsStore missions_;
  float decay_rate_;
  // The asynchronous session saves, written together when several wait (see
  // session_save_batch.hpp).
  std::shared_ptr<SessionSaveBatch> save_batch_;
  // Last, so that it is destroyed first: queued work still finds every store.
  std::unique_ptr<BlockingWorkers> workers_;
};

// The one constructor of the substrate, called once by the kernel boot.
MemoryResult<std::shared_ptr<MemorySubstrate>> open_memory_substrate(
    const std::filesystem::path& path, float decay_rate, const types::MemoryConfig& settings);

// True when the database answers "SELECT 1" on a pooled connection, taken without waiting:
// nothing when every connection is in use, so a caller that must not block (the health check on
// a network thread) can tell busy from broken.
std::optional<bool> probe_memory_db_now(const MemorySubstrate& substrate);

}  // namespace velmiros::memory
