// Waiting for work under a time limit: the work runs as a task of its own, and a caller that
// stops waiting (the limit ran out, or its own stop was requested) asks the work to stop at its
// current step instead of blocking on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace velmiros::kernel {

// Runs a task on a thread that its owner joins later (the agent table's detached tasks).
using TaskRunner = std::function<void(std::function<void()>)>;

// The body's answer, or none when `limit` passed or `stop` was requested first; the body's own
// stop token is then triggered.
template <class T>
std::optional<T> run_within(const TaskRunner& detach, std::chrono::milliseconds limit,
                            std::stop_token stop, std::function<T(std::stop_token)> body) {
  struct State {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<T> value;
    std::stop_source cancel;
  };
  auto state = std::make_shared<State>();
  detach([state, body = std::move(body)] {
    T value = body(state->cancel.get_token());
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->ready.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->ready.wait_for(lock, stop, limit, [&] { return state->value.has_value(); });
  if (state->value) return std::move(state->value);
  state->cancel.request_stop();
  return std::nullopt;
}

}  // namespace velmiros::kernel
