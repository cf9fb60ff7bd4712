// Session saves written together.
#include "session_save_batch.hpp"

#include "velmiros/memory/db/work_deadline.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"

namespace velmiros::memory {
namespace {

// One save of a batch; whatever happens to it, its caller gets an answer and the batch goes on.
template <class Job>
MemoryResult<void> save_one(Job& job) {
  try {
    return job.store->save_session(*job.session, std::move(job.encoded));
  } catch (const std::exception& error) {
    return std::unexpected(MemoryError::internal(error.what()));
  }
}

}  // namespace

MemoryResult<void> SessionSaveBatch::save(const SessionStore& store, const Session& session,
                                          EncodedSession encoded) {
  // Inside a write transaction of this thread the save is part of it, as any other store call.
  if (TurnWrites::current(*pool_)) return store.save_session(session, std::move(encoded));
  // A save under the caller's deadline (a turn's own, before its model call) goes with the
  // turns' rows: one queue, one wait and one commit for both, instead of a wait for the write
  // lock between groups of turns.
  if (WorkDeadline::current()) {
    std::optional<MemoryResult<void>> saved;
    Job job{&store, &session, std::move(encoded), std::nullopt};
    auto committed = TurnWrites(pool_).write_with_turns([&] {
      saved = save_one(job);
      return saved->has_value();
    });
    if (saved && !*saved) return std::move(*saved);
    return committed;
  }
  Job job{&store, &session, std::move(encoded), std::nullopt};
  std::unique_lock lock(mutex_);
  queued_.push_back(&job);
  while (!job.result) {
    if (writing_ || job.riding || (job.queued && TurnWrites::writing_together(*pool_))) {
      written_.wait(lock);
      continue;
    }
    // Nobody is writing: this caller writes what is queued, its own save among it.
    writing_ = true;
    std::deque<Job*> batch;
    batch.swap(queued_);
    for (Job* taken : batch) taken->queued = false;
    lock.unlock();
    write(batch);
    lock.lock();
    writing_ = false;
    // The batch's callers have their answers, and one of those queued meanwhile writes next.
    written_.notify_all();
  }
  return std::move(*job.result);
}

std::function<void(const MemoryResult<void>&)> SessionSaveBatch::ride() {
  std::unique_lock lock(mutex_);
  // Most commits find no save waiting: answered without a queue of their own, which takes two
  // allocations even empty.
  if (queued_.empty()) return {};
  std::deque<Job*> taken;
  taken.swap(queued_);
  for (Job* job : taken) {
    job->riding = true;
    job->queued = false;
  }
  lock.unlock();
  auto saved = std::make_shared<std::vector<MemoryResult<void>>>();
  saved->reserve(taken.size());
  for (Job* job : taken) {
    saved->push_back(save_one(*job));
  }
  return [this, taken = std::move(taken), saved](const MemoryResult<void>& committed) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      taken[i]->result = committed ? std::move((*saved)[i])
                                   : MemoryResult<void>(std::unexpected(committed.error()));
    }
    written_.notify_all();
  };
}

void SessionSaveBatch::turns_written() {
  std::lock_guard lock(mutex_);
  written_.notify_all();
}

void SessionSaveBatch::write(const std::deque<Job*>& batch) {
  if (batch.empty()) return;
  if (batch.size() == 1) {
    Job& job = *batch.front();
    job.result = save_one(job);
    return;
  }
  TurnWrites writes(pool_);
  if (auto begun = writes.begin(); !begun) {
    // Each on its own then, as without a batch.
    for (Job* job : batch) job->result = save_one(*job);
    return;
  }
  std::vector<MemoryResult<void>> saved;
  saved.reserve(batch.size());
  for (Job* job : batch) {
    saved.push_back(save_one(*job));
  }
  auto committed = writes.commit();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]->result =
        committed ? std::move(saved[i]) : MemoryResult<void>(std::unexpected(committed.error()));
  }
}

}  // namespace velmiros::memory
