// Session saves handed to the substrate's workers, written together: the worker that finds no
// batch being written writes every save queued by then in one write transaction (each save a
// savepoint of it, so that one failing takes back only its own row), and each save's caller
// gets its answer once that transaction has committed. One commit and one turn at the write
// lock for all of them, instead of one each. Saves still queued when another writer of the
// pool is about to commit ride along in that writer's transaction (see TurnWrites::commit);
// while turns' rows are being written together, a save waits to ride along in their commit
// instead of waiting for the write lock behind it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/sessions/session.hpp"

namespace velmiros::memory {

class SessionSaveBatch : public CommitRider {
 public:
  explicit SessionSaveBatch(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  std::function<void(const MemoryResult<void>& committed)> ride() override;
  void turns_written() override;

  // `store.save_session(session, encoded)`, written with whatever other saves are waiting.
  // Returns once the save is committed or has failed; the wait lasts at most as long as the
  // batch being written, itself bounded by the database's busy time-out. Under a deadline of
  // the calling thread (WorkDeadline) the save goes with the turns' rows instead
  // (TurnWrites::write_with_turns): it waits in their queue no longer than a connection
  // check-out would.
  MemoryResult<void> save(const SessionStore& store, const Session& session,
                          EncodedSession encoded);

 private:
  struct Job {
    const SessionStore* store;
    const Session* session;
    EncodedSession encoded;
    std::optional<MemoryResult<void>> result;
    bool riding = false;  // taken into another writer's transaction, answered when it ends
    bool queued = true;   // not yet taken by anyone
  };
  void write(const std::deque<Job*>& batch);

  std::shared_ptr<ConnectionPool> pool_;
  std::mutex mutex_;
  std::condition_variable written_;
  std::deque<Job*> queued_;
  bool writing_ = false;
};

}  // namespace velmiros::memory
