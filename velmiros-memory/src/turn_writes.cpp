// The turn's write transaction on the main database.
#include "velmiros/memory/turn_writes.hpp"

#include "velmiros/base/log.hpp"
#include "velmiros/memory/substrate.hpp"

namespace velmiros::memory {
namespace {

thread_local TurnWrites* tl_current = nullptr;

}  // namespace

TurnWrites::TurnWrites(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

TurnWrites::~TurnWrites() {
  if (active()) end(false);
}

MemoryResult<void> TurnWrites::begin() {
  if (active() || !pool_) return {};
  auto connection = pool_->acquire_writer();
  if (!connection) return std::unexpected(MemoryError::internal(connection.error()));
  // The next writer is let in only once the locks held until the end are let go as well.
  if (auto held = connection->db().hold_write_turn(); !held) {
    return std::unexpected(sqlite_failure(held.error()));
  }
  if (auto begun = connection->db().begin_immediate(); !begun) {
    return std::unexpected(sqlite_failure(begun.error()));
  }
  connection_.emplace(std::move(*connection));
  outer_ = tl_current;
  tl_current = this;
  return {};
}

MemoryResult<void> TurnWrites::commit() {
  if (!active()) return {};
  base::Database& db = connection_->db();
  // SQLite ends a transaction itself on some failures (a full disk, an I/O error): what was
  // written before it is gone, and what came after was stored on its own.
  if (!db.in_transaction()) {
    end(false);
    return std::unexpected(
        MemoryError::memory("the turn's write transaction was ended early by the database"));
  }
  // Saves waiting for the write lock meanwhile are written in this transaction and answered
  // once it has ended, instead of each waiting for a transaction of its own.
  std::function<void(const std::expected<void, std::string>&)> riders;
  if (auto rider = pool_->commit_rider()) riders = rider->ride();
  auto answer = [&](const std::expected<void, std::string>& outcome) {
    if (riders) riders(outcome);
  };
  if (!db.in_transaction()) {
    end(false);
    const std::string text = "the turn's write transaction was ended early by the database";
    answer(std::unexpected(text));
    return std::unexpected(MemoryError::memory(text));
  }
  if (auto done = db.exec("COMMIT"); !done) {
    end(false);
    auto failure = sqlite_failure(done.error());
    answer(std::unexpected(failure.message));
    return std::unexpected(std::move(failure));
  }
  end(true);
  answer({});
  return {};
}

void TurnWrites::hold_until_end(std::unique_lock<std::mutex> lock, std::function<void()> undo) {
  held_.push_back(Held{std::move(lock), std::move(undo)});
}

void TurnWrites::end(bool committed) {
  if (!committed && connection_->db().in_transaction()) {
    // A failed ROLLBACK means SQLite ended the transaction; the pool checks the connection.
    (void)connection_->db().exec("ROLLBACK");
  }
  // Undone newest first, each under its own lock; the locks go in the same order.
  while (!held_.empty()) {
    if (!committed && held_.back().undo) held_.back().undo();
    held_.pop_back();
  }
  connection_->db().release_write_turn();
  if (tl_current == this) tl_current = outer_;
  connection_.reset();
}

TurnWrites* TurnWrites::current(const ConnectionPool& pool) {
  for (TurnWrites* writes = tl_current; writes != nullptr; writes = writes->outer_) {
    if (writes->pool_.get() == &pool) return writes;
  }
  return nullptr;
}

bool TurnWrites::any_current() {
  return tl_current != nullptr;
}

}  // namespace velmiros::memory
