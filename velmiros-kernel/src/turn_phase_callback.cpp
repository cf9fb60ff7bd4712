// The turn phase callback.
#include "velmiros/kernel/turn_phase_callback.hpp"

namespace velmiros::kernel {
namespace {

using runtime::TurnPhase;
using runtime::TurnPhaseKind;

bool ends_the_turn(TurnPhaseKind kind) {
  return kind == TurnPhaseKind::Done || kind == TurnPhaseKind::Error;
}

void send_without_waiting(TurnPhaseKernel& kernel, const runtime::StreamEventSender& stream,
                          const runtime::stream_events::PhaseChange& event) {
  auto queued = stream.try_send(event);
  // Only a full queue earns a second attempt; a send that fails for another reason drops the
  // event.
  if (queued || queued.error() != base::WaitError::full) return;
  // The waiting send runs in a spawned task so the turn is not held up, and captures copies
  // because it can outlive both references.
  kernel.spawn([stream, event] { stream.send(event); });
}

}  // namespace

void record_turn_phase(TurnPhaseKernel& kernel, const base::Uuid& agent_id,
                       const TurnPhase& phase) {
  TurnPhaseTable& table = kernel.turn_phase_table();
  // Checked ahead of the watchdog switch, so a finished turn's entry is removed even when the
  // watchdog is off.
  if (ends_the_turn(phase.kind)) {
    table.remove(agent_id);
    return;
  }
  if (!kernel.turn_watchdog_enabled()) return;
  const TurnPhaseEntry fresh{phase.kind, std::chrono::steady_clock::now()};
  const bool changed = table.update(agent_id, [&](TurnPhaseEntry& entry) {
    // A repeated kind keeps its first time: Streaming reported at 0 s and again at 5 s still
    // counts from 0 s.
    if (entry.kind != phase.kind) entry = fresh;
  });
  if (!changed) table.insert(agent_id, fresh);
}

runtime::TurnPhaseCallback make_phase_callback(std::shared_ptr<TurnPhaseKernel> kernel,
                                               base::Uuid agent_id,
                                               std::optional<runtime::StreamEventSender> stream) {
  return std::make_shared<const std::function<void(const TurnPhase&)>>(
      [kernel = std::move(kernel), agent_id, stream = std::move(stream)](const TurnPhase& phase) {
        record_turn_phase(*kernel, agent_id, phase);
        std::string text(runtime::turn_phase_text(phase.kind));
        std::optional<std::string> detail = runtime::turn_phase_detail(phase);
        // Copies text and detail, so it must come before the moves into the publish task below.
        if (stream) send_without_waiting(*kernel, *stream, {text, detail});
        // Done and Error reach the stream but are not published as agent activity.
        if (ends_the_turn(phase.kind)) return;
        kernel->spawn([kernel, agent_id, text = std::move(text), detail = std::move(detail)] {
          kernel->publish_agent_activity(agent_id, text, detail);
        });
      });
}

}  // namespace velmiros::kernel
