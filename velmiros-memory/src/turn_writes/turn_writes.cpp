// The turn's write transaction on the main database.
#include "velmiros/memory/turn_writes/turn_writes.hpp"

#include <algorithm>
#include <array>

#include "db/row_writes.hpp"
#include "db/turn_row_queue.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/db/work_deadline.hpp"

namespace velmiros::memory {
namespace {

thread_local TurnWrites* tl_current = nullptr;

// Whether a patient write goes on waiting for someone else to begin the next group: not once its
// time is up or it is hurried, nor while others wait behind it (the writer of the last group
// woke only the first waiting, which may be this one).
bool keeps_waiting(const TurnRowQueue& queue, const TurnRowsWaiting& waiting,
                   std::chrono::steady_clock::time_point until, const std::stop_token& hurry) {
  if (hurry.stop_requested() || std::chrono::steady_clock::now() >= until) return false;
  return std::all_of(queue.waiting.begin(), queue.waiting.end(), [&](const TurnRowsWaiting* other) {
    return other == &waiting || other->patient;
  });
}

// Callers of one group, in place: a group takes at most kMaxWritesTogether of them, so that its
// lists need no allocation of their own.
class GroupCallers {
 public:
  void push_back(TurnRowsWaiting* waiting) { callers_[size_++] = waiting; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  TurnRowsWaiting* operator[](std::size_t at) const { return callers_[at]; }
  TurnRowsWaiting* const* begin() const { return callers_.data(); }
  TurnRowsWaiting* const* end() const { return callers_.data() + size_; }

 private:
  std::array<TurnRowsWaiting*, TurnWrites::kMaxWritesTogether> callers_{};
  std::size_t size_ = 0;
};

// Runs the waiting caller's rows: whether they are to be kept; what they throw is kept for the
// caller, to be thrown on its own thread.
bool run_rows(TurnRowsWaiting& waiting) {
  try {
    return (*waiting.rows)();
  } catch (...) {
    waiting.thrown = std::current_exception();
    return false;
  }
}

}  // namespace

TurnWrites::TurnWrites(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

TurnWrites::~TurnWrites() {
  if (active()) end(false);
}

MemoryResult<void> TurnWrites::begin() {
  if (active() || !pool_) return {};
  auto connection = pool_->acquire_writer();
  if (!connection) return std::unexpected(MemoryError::internal(connection.error().message));
  // The next writer is let in only once the locks held until the end are let go as well.
  if (auto held = connection->db().hold_write_turn(); !held) {
    return std::unexpected(sqlite_failure(held.error()));
  }
  if (auto begun = connection->db().begin_immediate(); !begun) {
    return std::unexpected(sqlite_failure(begun.error()));
  }
  connection_.emplace(std::move(*connection));
  data_version_.reset();
  // A turn's stores hold a few things until the end (the audit chain's two locks, the session's
  // mark, the canonical tail): room for them at once instead of growing by doubling.
  held_.reserve(kHeldReserved);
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
  std::function<void(const MemoryResult<void>&)> riders;
  if (auto rider = pool_->commit_rider()) riders = rider->ride();
  auto answer = [&](const MemoryResult<void>& outcome) {
    if (riders) riders(outcome);
  };
  if (!db.in_transaction()) {
    end(false);
    const auto failure =
        MemoryError::memory("the turn's write transaction was ended early by the database");
    answer(std::unexpected(failure));
    return std::unexpected(failure);
  }
  if (auto done = db.exec("COMMIT"); !done) {
    end(false);
    auto failure = sqlite_failure(done.error());
    answer(std::unexpected(failure));
    return std::unexpected(std::move(failure));
  }
  end(true);
  answer({});
  return {};
}

MemoryResult<void> TurnWrites::write_together(
    const std::function<bool()>& rows, const std::function<void(const MemoryError&)>& alone) {
  return queue_and_write(rows, alone, false);
}

MemoryResult<void> TurnWrites::write_with_turns(const std::function<bool()>& rows) {
  return queue_and_write(rows, {}, true);
}

MemoryResult<void> TurnWrites::write_with_next_turns(const std::function<bool()>& rows,
                                                     std::chrono::steady_clock::time_point until,
                                                     std::stop_token hurry) {
  const Patience patience{until, std::move(hurry)};
  return queue_and_write(rows, {}, true, &patience);
}

MemoryResult<void> TurnWrites::queue_and_write(const std::function<bool()>& rows,
                                               const std::function<void(const MemoryError&)>& alone,
                                               bool light, const Patience* patience) {
  if (!pool_ || active()) {
    if (!rows()) {
      rollback();
      return {};
    }
    return commit();
  }
  TurnRowQueue& queue = *pool_->turn_rows_;
  TurnRowsWaiting waiting;
  waiting.done = std::make_shared<std::condition_variable>();
  waiting.rows = &rows;
  waiting.light = light;
  waiting.patient = patience != nullptr;
  // Hurried, a patient write stops waiting at once. Made before the queue's lock is taken
  // (a callback of a hurry already asked runs here) and gone after it is let go.
  std::optional<std::stop_callback<std::function<void()>>> hurried;
  if (patience) {
    hurried.emplace(patience->hurry, std::function<void()>([&queue, &waiting] {
                      std::lock_guard queued(queue.mutex);
                      waiting.done->notify_all();
                    }));
  }
  WorkDeadline* deadline = WorkDeadline::current();
  const auto queue_end = deadline ? std::chrono::steady_clock::now() +
                                        deadline->checkout_wait(pool_->settings().acquire_timeout)
                                  : std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(queue.mutex);
  queue.waiting.push_back(&waiting);
  while (!waiting.finished && !waiting.alone) {
    if (!queue.writing) {
      if (patience && keeps_waiting(queue, waiting, patience->until, patience->hurry)) {
        waiting.done->wait_until(lock, patience->until);
        continue;
      }
      queue.writing = true;
      {
        // The rows of the group are other callers' as much as this one's.
        std::optional<WorkDeadline::Aside> aside;
        if (deadline) aside.emplace();
        TurnWrites group(pool_);
        group.write_group(queue, lock);
      }
      // Saves that waited for this commit and came too late for it write themselves now.
      if (auto rider = pool_->commit_rider()) rider->turns_written();
      lock.lock();
      continue;
    }
    if (!deadline) {
      waiting.done->wait(lock);
      continue;
    }
    if (waiting.done->wait_until(lock, queue_end) == std::cv_status::timeout && !waiting.finished &&
        !waiting.alone && queue.writing) {
      auto queued = std::find(queue.waiting.begin(), queue.waiting.end(), &waiting);
      if (queued != queue.waiting.end()) {
        // Nobody took it in time: given up as a check-out that waited too long.
        queue.waiting.erase(queued);
        deadline->checkout_failed();
        return std::unexpected(MemoryError::internal(PoolError::busy().message));
      }
      // Taken by a writer: its transaction ends in its own time.
      while (!waiting.finished && !waiting.alone) waiting.done->wait(lock);
    }
  }
  // Those this caller wakes in its group, before anything else it does.
  const auto group = std::move(waiting.group);
  lock.unlock();
  if (group) wake_after(*group, waiting.place);
  if (waiting.alone) {
    if (alone) alone(*waiting.alone_reason);
    // Each store call kept its own transaction, so there is nothing left to keep or take back.
    (void)rows();
    return {};
  }
  if (waiting.thrown) std::rethrow_exception(waiting.thrown);
  return std::move(*waiting.outcome);
}

void TurnWrites::write_group(TurnRowQueue& queue, std::unique_lock<std::mutex>& lock) {
  // Those to wake once the queue's lock is let go, so that a woken caller does not wait for
  // the lock the writer still holds, nor the next group for the writer's wake-ups. Each is
  // kept alive here: its caller may return as soon as it sees its answer.
  std::vector<std::shared_ptr<std::condition_variable>> wake;
  wake.reserve(3);  // the next group's first caller and the two this writer wakes in its own
  auto wake_up = [&] {
    lock.unlock();
    for (const auto& done : wake) done->notify_one();
  };
  // Whoever waits next begins the next group: woken first.
  auto next = [&] {
    queue.writing = false;
    if (!queue.waiting.empty()) wake.push_back(queue.waiting.front()->done);
  };
  lock.unlock();
  auto begun = begin();
  lock.lock();
  if (!begun) {
    // Each writes its rows on its own, as it would have without a transaction to join.
    for (TurnRowsWaiting* waiting : queue.waiting) {
      waiting->alone = true;
      waiting->alone_reason = begun.error();
      wake.push_back(waiting->done);
    }
    queue.waiting.clear();
    next();
    wake_up();
    return;
  }
  GroupCallers kept;  // rows in the transaction, answered after it ends
  GroupCallers answered;
  bool broken = false;
  std::size_t turns = 0;   // turns' rows taken
  std::size_t writes = 0;  // and small writes with them
  // The next ones that fit into the group, in the order they came.
  auto take = [&] {
    GroupCallers batch;
    while (!queue.waiting.empty() && writes < kMaxWritesTogether) {
      TurnRowsWaiting* next_one = queue.waiting.front();
      if (!next_one->light && turns == kMaxTurnsTogether) break;
      if (!next_one->light) ++turns;
      ++writes;
      batch.push_back(next_one);
      queue.waiting.pop_front();
    }
    return batch;
  };
  while (!broken) {
    const GroupCallers batch = take();
    if (batch.empty()) break;
    lock.unlock();
    std::size_t written = 0;
    for (; written < batch.size(); ++written) {
      TurnRowsWaiting& waiting = *batch[written];
      const bool first = kept.empty() && answered.empty();
      if (!(first ? write_first(waiting) : write_member(waiting))) {
        broken = true;
        // Its rows taken back before the transaction could be begun again: answered as asked.
        (first && (waiting.outcome || waiting.thrown) ? answered : kept).push_back(&waiting);
        ++written;
        break;
      }
      (waiting.outcome || waiting.thrown ? answered : kept).push_back(&waiting);
    }
    lock.lock();
    // Those not written yet go first into the next group.
    queue.waiting.insert(queue.waiting.begin(), batch.begin() + written, batch.end());
  }
  lock.unlock();
  auto committed = commit();
  // Who wakes whom is made before the queue's lock is taken again.
  auto group = std::make_shared<std::vector<std::shared_ptr<std::condition_variable>>>();
  group->reserve(kept.size() + answered.size());
  for (TurnRowsWaiting* waiting : kept) group->push_back(waiting->done);
  for (TurnRowsWaiting* waiting : answered) group->push_back(waiting->done);
  lock.lock();
  next();
  std::size_t place = 0;
  auto finish = [&](TurnRowsWaiting& waiting) {
    waiting.finished = true;
    waiting.group = group;
    waiting.place = place++;
  };
  for (TurnRowsWaiting* waiting : kept) {
    waiting->outcome = committed;
    finish(*waiting);
  }
  for (TurnRowsWaiting* waiting : answered) {
    if (!waiting->outcome) waiting->outcome = MemoryResult<void>{};
    finish(*waiting);
  }
  // The writer wakes the first two; they wake the others (see TurnRowsWaiting::group).
  for (std::size_t first = 0; first < group->size() && first < 2; ++first) {
    wake.push_back((*group)[first]);
  }
  wake_up();
}

bool TurnWrites::write_first(TurnRowsWaiting& waiting) {
  base::Database& db = connection_->db();
  const bool keep = run_rows(waiting);
  if (!db.in_transaction()) return false;
  if (keep && !waiting.thrown) return true;
  // Only this turn's rows and in-memory changes are taken back; the locks stay held, and so does
  // the write turn, for the rows after them in a transaction begun afresh.
  (void)db.exec("ROLLBACK");  // SQLite has ended the transaction if this fails
  for (std::size_t i = held_.size(); i > 0; --i) {
    if (auto undo = std::exchange(held_[i - 1].undo, nullptr)) undo();
  }
  if (!waiting.thrown) waiting.outcome = MemoryResult<void>{};
  // Between the two transactions another connection may have committed.
  data_version_.reset();
  return db.begin_immediate().has_value();
}

bool TurnWrites::write_member(TurnRowsWaiting& waiting) {
  base::Database& db = connection_->db();
  const std::size_t mark = held_.size();
  if (auto opened = db.exec("SAVEPOINT turn_rows"); !opened) {
    if (!db.in_transaction()) return false;
    waiting.outcome = std::unexpected(sqlite_failure(opened.error()));
    return true;
  }
  const bool keep = run_rows(waiting);
  if (!db.in_transaction()) return false;
  if (keep && !waiting.thrown) {
    if (auto released = db.exec("RELEASE turn_rows"); released) return true;
    if (!db.in_transaction()) return false;
  }
  // Only this turn's rows and in-memory changes are taken back; the locks stay held.
  // Either failing leaves the transaction ended or not, which the next line looks at.
  (void)db.exec("ROLLBACK TO turn_rows");
  (void)db.exec("RELEASE turn_rows");  // as above
  if (!db.in_transaction()) return false;
  for (std::size_t i = held_.size(); i > mark; --i) {
    if (auto undo = std::exchange(held_[i - 1].undo, nullptr)) undo();
  }
  if (!waiting.thrown) waiting.outcome = MemoryResult<void>{};
  return true;
}

bool TurnWrites::writing_together(const ConnectionPool& pool) {
  return pool.turn_rows_->writing.load();
}

bool TurnWrites::holds(const std::mutex& mutex) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& held) {
    return held.lock.owns_lock() && held.lock.mutex() == &mutex;
  });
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
  data_version_.reset();
}

std::optional<std::int64_t> TurnWrites::data_version() {
  if (!active()) return std::nullopt;
  if (!data_version_) data_version_ = data_version_of(connection_->db());
  return data_version_;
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
