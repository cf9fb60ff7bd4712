// What one phase report of an agent turn becomes: the agent's entry in the turn phase table
// that the turn watchdog watches, a phase event on the turn's stream, and an activity event on
// the kernel's event bus. Nothing of it may hold the turn up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"
#include "velmiros/runtime/loop/turn_phase.hpp"

namespace velmiros::runtime {
struct LoopPhase;
}

namespace velmiros::kernel {

class EventBus;

// The phase an agent's running turn is in and when that phase began.
struct TurnPhaseEntry {
  runtime::TurnPhaseKind kind = runtime::TurnPhaseKind::Thinking;
  std::chrono::steady_clock::time_point started;
};

// Agent id to its current phase; an entry exists only while a turn runs.
using TurnPhaseTable = base::ConcurrentMap<base::Uuid, TurnPhaseEntry>;

// What the callback reaches of the kernel; the kernel implements it.
class TurnPhaseKernel {
 public:
  virtual ~TurnPhaseKernel() = default;

  // `enabled` of the boot configuration's turn_watchdog section.
  virtual bool turn_watchdog_enabled() const = 0;
  virtual TurnPhaseTable& turn_phase_table() = 0;
  // Runs the task away from the caller's thread; the caller never waits for it.
  virtual void spawn(std::function<void()> task) = 0;
  // The same for a task that never waits (an activity publish); the tasks of one agent run in
  // the order they were posted. By default each is spawned.
  virtual void post(const base::Uuid& agent_id, std::function<void()> task) {
    (void)agent_id;  // spawned tasks keep no order, so the agent does not matter here
    spawn(std::move(task));
  }
  // Publishes an event from the agent to every subscriber with the System payload
  // AgentActivity {phase, detail}. Called from posted tasks only.
  virtual void publish_agent_activity(const base::Uuid& agent_id, const std::string& phase,
                                      const std::optional<std::string>& detail) = 0;
};

// Done and Error remove the agent's entry. The other phases, with the watchdog enabled, start an
// entry or restart it when the kind changed; the same kind again keeps its start time.
void record_turn_phase(TurnPhaseKernel& kernel, const base::Uuid& agent_id,
                       const runtime::TurnPhase& phase);

// The callback of one turn. With a stream sender every phase is also sent as PhaseChange:
// queued at once when there is room, else from a spawned task that waits for room, dropped
// when the receiver is gone. Thinking, ToolUse and Streaming are published on the event bus.
runtime::TurnPhaseCallback make_phase_callback(
    std::shared_ptr<TurnPhaseKernel> kernel, base::Uuid agent_id,
    std::optional<runtime::StreamEventSender> stream = std::nullopt);

// The kernel side of the callback: the watchdog switch, the kernel's phase table, detached
// tasks, and activity events published on the bus. The table must outlive the turn.
std::shared_ptr<TurnPhaseKernel> make_turn_phase_sink(bool turn_watchdog_enabled,
                                                      TurnPhaseTable& table,
                                                      std::shared_ptr<EventBus> bus);

// The phase reports of one turn. The agent loop's own streaming course puts its tool phases on
// the stream itself, so those go through the callback without the stream.
struct TurnPhaseReporter {
  runtime::TurnPhaseCallback with_stream;
  runtime::TurnPhaseCallback without_stream;

  void report(const runtime::TurnPhase& phase) const;
  // For the loop's phase hook: Preparing is not a phase of the callback and is not reported.
  std::function<void(const runtime::LoopPhase&)> on_loop_phase() const;
};
TurnPhaseReporter make_turn_phase_reporter(const std::shared_ptr<TurnPhaseKernel>& kernel,
                                           const base::Uuid& agent_id,
                                           const runtime::StreamEventSender* stream);

}  // namespace velmiros::kernel
