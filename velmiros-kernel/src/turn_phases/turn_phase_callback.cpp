// The turn phase callback.
#include "velmiros/kernel/turn_phases/turn_phase_callback.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/background_thread.hpp"
#include "velmiros/base/log/log_batch.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/runtime/loop/agent_loop.hpp"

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
  if (queued || queued.error() != base::WaitError::full) return;
  kernel.spawn([stream, event] { stream.send(event); });
}

// The activity publishes of every agent, run one after another in the order they were posted
// (so each agent's in its order). A task posted while none runs or waits is run at once by the
// poster, which costs less than waking a thread for it (a publish takes a microsecond or two,
// the wake-up tens); the others wait for one kept thread. That thread is woken only when it
// waits: a task posted while it runs the earlier ones is taken in its next pass, with whatever
// else came meanwhile, so that the turn threads neither wake it for each phase nor queue behind
// one another for a lane.
class ActivityPublisher {
 public:
  // False when the task cannot be taken (too many wait, or no thread to be had): the caller
  // runs it another way.
  bool post(std::function<void()>& task) {
    bool wake = false;
    bool here = false;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= kMostWaiting) return false;
      if (!busy_ && waiting_.empty()) {
        busy_ = here = true;
      } else {
        if (!thread_.joinable()) {
          try {
            thread_ = std::jthread([this](std::stop_token stop) {
              // Posted by turn threads mid-turn: the publishes wait for a free core or for the
              // turn to sleep rather than taking the turn's core at each phase.
              base::mark_background_thread();
              run(stop);
            });
          } catch (const std::system_error&) {
            return false;
          }
        }
        waiting_.push_back(std::move(task));
        // While a task runs, its runner hands the queue on when it is done.
        wake = !busy_ && std::exchange(idle_, false);
      }
    }
    if (wake) ready_.notify_one();
    if (here) run_here(task);
    return true;
  }

 private:
  static constexpr std::size_t kMostWaiting = 4096;

  // Runs the task that `post` let the poster run, then wakes the thread for the tasks posted
  // meanwhile.
  void run_here(std::function<void()>& task) {
    struct Done {
      ActivityPublisher& publisher;
      ~Done() {
        bool wake = false;
        {
          std::lock_guard lock(publisher.mutex_);
          publisher.busy_ = false;
          wake = !publisher.waiting_.empty() && std::exchange(publisher.idle_, false);
        }
        if (wake) publisher.ready_.notify_one();
      }
    } done{*this};
    task();
  }

  void run(std::stop_token stop) {
    std::vector<std::function<void()>> running;
    std::unique_lock lock(mutex_);
    while (true) {
      idle_ = true;
      if (!ready_.wait(lock, stop, [this] { return !waiting_.empty() && !busy_; })) return;
      idle_ = false;
      busy_ = true;
      running.swap(waiting_);
      lock.unlock();
      for (auto& task : running) task();
      running.clear();
      lock.lock();
      busy_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::vector<std::function<void()>> waiting_;
  bool idle_ = false;  // the thread waits for tasks and must be woken
  bool busy_ = false;  // a task runs, on the thread or on its poster
  std::jthread thread_;
};

class KernelPhaseSink final : public TurnPhaseKernel {
 public:
  KernelPhaseSink(bool watchdog, TurnPhaseTable& table, std::shared_ptr<EventBus> bus)
      : watchdog_(watchdog), table_(table), bus_(std::move(bus)) {}

  bool turn_watchdog_enabled() const override { return watchdog_; }
  TurnPhaseTable& turn_phase_table() override { return table_; }
  // Each task holds what it uses (the sink and its bus, or a stream sender), never the table.
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  // On a thread kept for the publishes instead of a thread each; a thread of its own only for
  // a task the publisher cannot take. Never torn down: a publish still running at exit holds
  // nobody up.
  void post(const base::Uuid&, std::function<void()> task) override {
    static auto* publisher = new ActivityPublisher;
    if (publisher->post(task)) return;
    std::thread(std::move(task)).detach();
  }
  void publish_agent_activity(const base::Uuid& agent_id, const std::string& phase,
                              const std::optional<std::string>& detail) override {
    types::SystemEvent event{types::SystemEvent::AgentActivity{phase, detail}};
    bus_->publish(
        new_kept_event(agent_id, EventTarget::broadcast(), types::EventPayload{std::move(event)}));
  }

 private:
  bool watchdog_;
  TurnPhaseTable& table_;
  std::shared_ptr<EventBus> bus_;
};

}  // namespace

void record_turn_phase(TurnPhaseKernel& kernel, const base::Uuid& agent_id,
                       const TurnPhase& phase) {
  TurnPhaseTable& table = kernel.turn_phase_table();
  if (ends_the_turn(phase.kind)) {
    table.remove(agent_id);
    return;
  }
  if (!kernel.turn_watchdog_enabled()) return;
  const TurnPhaseEntry fresh{phase.kind, std::chrono::steady_clock::now()};
  const bool changed = table.update(agent_id, [&](TurnPhaseEntry& entry) {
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
        if (stream) send_without_waiting(*kernel, *stream, {text, detail});
        if (ends_the_turn(phase.kind)) return;
        kernel->post(agent_id,
                     [kernel, agent_id, text = std::move(text), detail = std::move(detail)] {
                       kernel->publish_agent_activity(agent_id, text, detail);
                     });
      });
}

std::shared_ptr<TurnPhaseKernel> make_turn_phase_sink(bool turn_watchdog_enabled,
                                                      TurnPhaseTable& table,
                                                      std::shared_ptr<EventBus> bus) {
  return std::make_shared<KernelPhaseSink>(turn_watchdog_enabled, table, std::move(bus));
}

void TurnPhaseReporter::report(const TurnPhase& phase) const {
  (*with_stream)(phase);
}

std::function<void(const runtime::LoopPhase&)> TurnPhaseReporter::on_loop_phase() const {
  return [with = with_stream, without = without_stream](const runtime::LoopPhase& phase) {
    // The lines the turn logged so far go out before it waits for the model or a tool.
    base::hand_over_thread_log_lines();
    using K = runtime::LoopPhase::Kind;
    switch (phase.kind) {
      case K::Thinking:
        (*with)(TurnPhase::thinking());
        return;
      case K::Streaming:
        (*with)(TurnPhase::streaming());
        return;
      case K::Done:
        (*with)(TurnPhase::done());
        return;
      case K::ToolUse:
        (*without)(TurnPhase::tool_use(phase.tool_name));
        return;
      case K::Preparing:
        return;
    }
  };
}

TurnPhaseReporter make_turn_phase_reporter(const std::shared_ptr<TurnPhaseKernel>& kernel,
                                           const base::Uuid& agent_id,
                                           const runtime::StreamEventSender* stream) {
  TurnPhaseReporter reporter;
  reporter.without_stream = make_phase_callback(kernel, agent_id);
  reporter.with_stream =
      stream ? make_phase_callback(kernel, agent_id, *stream) : reporter.without_stream;
  return reporter;
}

}  // namespace velmiros::kernel
