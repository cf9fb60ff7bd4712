// Session saves handed to the substrate's workers, written together: the worker that finds no
// batch being written writes every save queued by then in one write transaction (each save a
// savepoint of it, so that one failing takes back only its own row), and each save's caller
// gets its answer once that transaction has committed. One commit and one turn at the write
// lock for all of them, instead of one each.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "velmiros/memory/connection_pool.hpp"
#include "velmiros/memory/session.hpp"

namespace velmiros::memory {

class SessionSaveBatch {
 public:
  explicit SessionSaveBatch(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // `store.save_session(session, encoded)`, written with whatever other saves are waiting.
  // Returns once the save is committed or has failed; the wait lasts at most as long as the
  // batch being written, itself bounded by the database's busy time-out.
  MemoryResult<void> save(const SessionStore& store, const Session& session,
                          EncodedSession encoded);

 private:
  struct Job {
    const SessionStore* store;
    const Session* session;
    EncodedSession encoded;
    std::optional<MemoryResult<void>> result;
  };
  void write(const std::deque<Job*>& batch);

  std::shared_ptr<ConnectionPool> pool_;
  std::mutex mutex_;
  std::condition_variable written_;
  std::deque<Job*> queued_;
  bool writing_ = false;
};

}  // namespace velmiros::memory
