// The kernel's turn executor: messages filed for agents run on its threads, one agent's in
// filing order, and the shutdown refuses what has not begun.
#include <algorithm>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/log/log_batch.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turn_state/released_after_reply.hpp"
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

TurnRefusal refusal_of(base::KeyedExecutor::Refusal refusal) {
  return refusal == base::KeyedExecutor::Refusal::full ? TurnRefusal::queue_full
                                                       : TurnRefusal::shutting_down;
}

}  // namespace

void Kernel::start_turn_executor() {
  // Two threads per core: a turn spends much of its time waiting (the model's round trip, the
  // write group's commit), so one per core left cores idle while turns queued. One agent's
  // turns stay in order; threads start only as turns need them.
  const unsigned threads = std::max(4u, 2 * std::thread::hardware_concurrency());
  turn_executor_ = std::make_unique<base::KeyedExecutor>(threads, kTurnQueueLimit);
}

std::expected<void, TurnRefusal> Kernel::submit_agent_work(
    const AgentId& id, std::function<void(std::stop_token)> work, std::function<void()> refused) {
  auto filed = turn_executor_->submit(id, {.run = std::move(work), .refused = std::move(refused)});
  if (!filed) return std::unexpected(refusal_of(filed.error()));
  return {};
}

std::expected<void, TurnRefusal> Kernel::submit_agent_message(const AgentId& id,
                                                              MessageRequest request,
                                                              TurnCompletion done) {
  return file_turn(id, std::move(request), std::nullopt, std::move(done));
}

std::expected<void, TurnRefusal> Kernel::submit_agent_message_streaming(
    const AgentId& id, MessageRequest request, runtime::StreamEventSender events,
    TurnCompletion done) {
  return file_turn(id, std::move(request), std::move(events), std::move(done));
}

std::expected<void, TurnRefusal> Kernel::file_turn(const AgentId& id, MessageRequest request,
                                                   std::optional<runtime::StreamEventSender> events,
                                                   TurnCompletion done) {
  struct Filed {
    MessageRequest request;
    std::optional<runtime::StreamEventSender> events;
    TurnCompletion done;
  };
  auto filed = std::make_shared<Filed>(std::move(request), std::move(events), std::move(done));
  return submit_agent_work(
      id,
      [this, id, filed](std::stop_token stop) {
        // The turn's trace, debug and info lines are written by the log's writer thread, handed
        // over at each phase of the turn, before its reply and at its end, instead of one write
        // per line and output from this thread; warnings and errors still go out at once.
        base::LogBatch lines;
        // The sender's own stop and the executor's shutdown stop both end the turn.
        std::stop_source either;
        std::stop_callback by_sender(filed->request.stop, [&either] { either.request_stop(); });
        std::stop_callback by_shutdown(stop, [&either] { either.request_stop(); });
        MessageRequest turn = std::move(filed->request);
        turn.stop = either.get_token();
        // The turn's graph writes wait until its reply is handed over, then are done here: the
        // agent's next turn, filed behind this one, begins once they are.
        runtime::AfterReply after_reply;
        // What the turn is done with but did not free before its reply (see
        // release_after_reply) is freed once the reply and the graph writes are out.
        ReleasedAfterReply released;
        auto outcome = [&]() -> KernelOpResult<TurnReport> {
          // A throw would end the executor's thread and the process with it.
          try {
            if (!filed->events) return deliver(id, std::move(turn), TurnLoop{}, nullptr);
            // Moved out, so that the channel closes as soon as the turn has ended.
            auto events = std::move(*filed->events);
            filed->events.reset();
            return send_message_streaming(id, std::move(turn), std::move(events));
          } catch (const std::exception& e) {
            filed->events.reset();
            return std::unexpected(KernelError::internal(e.what()));
          }
        }();
        // A turn the shutdown cut short failed because the kernel stops, not on its own.
        if (!outcome && stop.stop_requested()) {
          outcome = std::unexpected(KernelError::of(KernelErrorKind::ShuttingDown));
        }
        lines.hand_over();
        filed->done(std::move(outcome));
        after_reply.run();
        released.let_go();
        // The agent's next turn may be waiting for this job to end: the lines are not waited
        // for, unless the kernel is stopping (then they are written before the thread ends).
        if (!stop.stop_requested()) lines.let_go();
      },
      [filed] {
        filed->events.reset();
        filed->done(std::unexpected(KernelError::of(KernelErrorKind::ShuttingDown)));
      });
}

void Kernel::stop_turns(std::chrono::milliseconds grace, std::chrono::milliseconds after_stop) {
  if (!turn_executor_->stop(grace, after_stop)) {
    logger().warn("A turn was still running when the kernel stopped waiting for it");
  }
}

}  // namespace velmiros::kernel
