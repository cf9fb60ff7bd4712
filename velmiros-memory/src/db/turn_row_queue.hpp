// The turns of a pool waiting to have their rows written (see TurnWrites::write_together).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

// One turn's rows, waiting on its own thread until a writer has written them and its
// transaction has ended.
struct TurnRowsWaiting {
  const std::function<bool()>* rows = nullptr;
  // A small write (a session save): not counted among the turns a group holds.
  bool light = false;
  // A small write that waits for someone else to begin its group (see
  // TurnWrites::write_with_next_turns).
  bool patient = false;
  // Set by the writer once the transaction holding the rows has ended (or once they were taken
  // back); `alone`: no transaction could be begun, the caller writes its rows itself.
  std::optional<MemoryResult<void>> outcome;
  // Set under the queue's lock once the writer is done with this entry: only then may its
  // caller return (`outcome` may be set earlier, while the writer still holds the entry).
  bool finished = false;
  bool alone = false;
  std::optional<MemoryError> alone_reason;
  std::exception_ptr thrown;
  // Notified once the writer is done with it, or when it may begin the next group. Shared with
  // the writer, which notifies after letting go of the queue's lock, when the waiting caller
  // may already have returned.
  std::shared_ptr<std::condition_variable> done;
  // The callers of a finished group wake one another: the writer wakes the first two, and the
  // caller at `place` wakes those at 2 * place + 2 and 2 * place + 3 once it has its answer, so
  // that no thread (the writer least) pays for every wake-up. Set with `finished`.
  std::shared_ptr<const std::vector<std::shared_ptr<std::condition_variable>>> group;
  std::size_t place = 0;
};

// Wakes the callers that the caller at `place` of `group` wakes (see TurnRowsWaiting::group).
inline void wake_after(const std::vector<std::shared_ptr<std::condition_variable>>& group,
                       std::size_t place) {
  for (std::size_t next = 2 * place + 2; next < group.size() && next <= 2 * place + 3; ++next) {
    group[next]->notify_one();
  }
}

struct TurnRowQueue {
  std::mutex mutex;
  std::deque<TurnRowsWaiting*> waiting;
  // A thread is writing a group (begun, or about to begin): changed under `mutex`, read
  // without it by writers that may ride along in its commit.
  std::atomic<bool> writing = false;
};

}  // namespace velmiros::memory
