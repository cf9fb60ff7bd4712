// Deadlines of store work run on the caller's thread.
#include "velmiros/memory/db/work_deadline.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "velmiros/base/sqlite/sqlite.hpp"

namespace velmiros::memory {
namespace {

thread_local WorkDeadline* t_current = nullptr;

// Statement steps between two looks at the deadline.
constexpr int kStepsBetweenChecks = 1000;

// SQLite's progress callback: runs on the thread stepping the statement, so the deadline it
// looks at is that thread's own.
int interrupt_past_deadline(void*) {
  const WorkDeadline* deadline = t_current;
  return deadline != nullptr && (deadline->stopped() || deadline->passed()) ? 1 : 0;
}

}  // namespace

WorkDeadline::WorkDeadline(std::chrono::milliseconds limit, std::stop_token stop,
                           std::chrono::milliseconds lock_reserve)
    : deadline_(Clock::now() + limit),
      checkout_end_(deadline_ - std::min(lock_reserve, limit)),
      stop_(std::move(stop)),
      outer_(t_current) {
  t_current = this;
}

WorkDeadline::~WorkDeadline() {
  t_current = outer_;
}

WorkDeadline* WorkDeadline::current() {
  return t_current;
}

WorkDeadline::Aside::Aside() : saved_(t_current) {
  t_current = nullptr;
}

WorkDeadline::Aside::~Aside() {
  t_current = saved_;
}

std::chrono::milliseconds WorkDeadline::checkout_wait(std::chrono::milliseconds own) {
  const auto left =
      stopped()
          ? std::chrono::milliseconds(0)
          : std::chrono::duration_cast<std::chrono::milliseconds>(checkout_end_ - Clock::now());
  checkout_cut_ = left < own;
  return std::clamp(left, std::chrono::milliseconds(0), own);
}

void WorkDeadline::checkout_failed() {
  if (checkout_cut_) given_up_ = true;
}

void WorkDeadline::watch(base::Database& db) {
  sqlite3_progress_handler(db.handle(), kStepsBetweenChecks, &interrupt_past_deadline, nullptr);
}

bool WorkDeadline::passed() const {
  return Clock::now() >= deadline_;
}

}  // namespace velmiros::memory
