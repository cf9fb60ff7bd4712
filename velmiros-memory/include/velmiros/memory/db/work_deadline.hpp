// Store work run on the caller's own thread within the caller's time limit: instead of handing
// it to the workers and waiting for the answer at most so long, the caller runs it itself under
// a deadline. While the deadline lives, the store's connection check-outs wait no longer than it
// leaves, and a statement of this thread that runs past it (or past a stop request) is
// interrupted by SQLite; the caller then gets the very errors a wait that gave up gets.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include "velmiros/memory/memory_error.hpp"

namespace velmiros::base {
class Database;
}

namespace velmiros::memory {

// The texts of a wait for store work that gave up (PendingResult::wait).
inline constexpr std::string_view kGaveUpWaiting = "gave up waiting for the memory task";
inline constexpr std::string_view kStoppedWaiting = "stopped waiting for the memory task";

class WorkDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Work of this thread ends by `limit` from now, or when `stop` is requested. `lock_reserve`
  // is kept free at the end for a wait the deadline cannot cut short (a write transaction's
  // wait for the write lock, bounded by the busy time-out): connection check-outs end that much
  // earlier. Scopes nest; the inner one holds until it ends.
  WorkDeadline(std::chrono::milliseconds limit, std::stop_token stop,
               std::chrono::milliseconds lock_reserve = std::chrono::milliseconds(0));
  ~WorkDeadline();
  WorkDeadline(const WorkDeadline&) = delete;
  WorkDeadline& operator=(const WorkDeadline&) = delete;

  // The deadline of this thread's innermost scope, if any.
  static WorkDeadline* current();

  // While it lives, this thread works under no deadline: for work it does for other callers
  // (another turn's rows), which its own limit must not cut short.
  class Aside {
   public:
    Aside();
    ~Aside();
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;

   private:
    WorkDeadline* saved_;
  };

  // How long a connection check-out may wait, given the wait it would take on its own.
  std::chrono::milliseconds checkout_wait(std::chrono::milliseconds own);
  // A check-out that failed after waiting: counted as given up when the scope's bound cut it.
  void checkout_failed();
  // Lets SQLite interrupt this thread's statements on `db` once the deadline has passed (the
  // check runs every thousand steps of a statement, so short statements such as COMMIT or
  // ROLLBACK run whole). Harmless for other threads' statements on the same connection later.
  static void watch(base::Database& db);

  bool passed() const;
  bool stopped() const { return stop_.stop_requested(); }
  // True when the work was cut short: the deadline passed or a check-out was given up.
  bool expired() const { return given_up_ || passed(); }

 private:
  Clock::time_point deadline_;
  Clock::time_point checkout_end_;
  std::stop_token stop_;
  bool given_up_ = false;
  bool checkout_cut_ = false;  // the last check-out waits less than it would on its own
  WorkDeadline* outer_ = nullptr;
};

// Runs `work` (returning a MemoryResult) here under a WorkDeadline and answers as the workers'
// PendingResult::wait(limit, stop) would: the work's own result when it ran to its end (an
// exception becoming the workers' Internal error), and the wait's own errors when the limit or
// the stop cut it short.
template <class Work>
auto run_within(std::chrono::milliseconds limit, std::stop_token stop,
                std::chrono::milliseconds lock_reserve, Work&& work) -> std::invoke_result_t<Work> {
  using Result = std::invoke_result_t<Work>;
  // A wait asked to stop before it begins does not begin.
  if (stop.stop_requested()) {
    return std::unexpected(MemoryError::internal(std::string(kStoppedWaiting)));
  }
  WorkDeadline deadline(limit, stop, lock_reserve);
  Result result = [&]() -> Result {
    try {
      return work();
    } catch (const std::exception& e) {
      return std::unexpected(MemoryError::internal(std::string("memory task failed: ") + e.what()));
    } catch (...) {
      return std::unexpected(MemoryError::internal("memory task failed"));
    }
  }();
  if (result) return result;
  if (deadline.stopped())
    return std::unexpected(MemoryError::internal(std::string(kStoppedWaiting)));
  if (deadline.expired())
    return std::unexpected(MemoryError::internal(std::string(kGaveUpWaiting)));
  return result;
}

}  // namespace velmiros::memory
