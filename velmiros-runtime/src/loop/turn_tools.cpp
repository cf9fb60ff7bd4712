// Running one answer's tool calls: repeats answered once, batches by side effect, a time limit
// each.
#include "velmiros/runtime/loop/turn_tools.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "velmiros/base/concurrency/blocking_pool.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/tool_runner/capability_gate.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::array kReadOnlyTools = {
    std::string_view("web_get"),
    std::string_view("web_fetch"),
    std::string_view("web_search"),
    std::string_view("web_scrape"),
    std::string_view("file_read"),
    std::string_view("file_list"),
    std::string_view("document_extract"),
    std::string_view("mcp_resource_read"),
    std::string_view("mcp_vesk_vesk_compile"),
    std::string_view("mcp_vesk_vesk_ir_diff"),
    std::string_view("mcp_vesk_vesk_validate"),
    std::string_view("mcp_vesk_vesk_capabilities"),
    std::string_view("mcp_vesk_vesk_security_report"),
    std::string_view("mcp_vesk_vesk_ptc_signature_check"),
};
constexpr std::array kWriteTools = {std::string_view("file_write"), std::string_view("script_run"),
                                    std::string_view("apply_patch"),
                                    std::string_view("workspace_action")};
constexpr std::array kProcessTools = {
    std::string_view("shell_exec"), std::string_view("process_start"),
    std::string_view("process_kill"), std::string_view("process_list")};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto listed_name : names) {
    if (listed_name == name) return true;
  }
  return false;
}

// What a running call and the turn waiting for it share; the call's thread holds it to its end
// even after the turn has abandoned the call.
struct RunningCall {
  std::mutex mutex;
  std::condition_variable_any done_signal;
  std::optional<ToolExecution> result;
  std::stop_source stop;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit{0};
};

std::chrono::milliseconds call_time_limit(const ToolCall& call, const ToolDispatch& dispatch) {
  return dispatch.time_limit ? dispatch.time_limit(call.name) : kDefaultToolTimeLimit;
}

// The batch's progress ticks: the first is taken when the batch is prepared, each later one
// 4 seconds after the one before; ticks the batch slept through are skipped, not sent late.
struct HeartbeatClock {
  const std::function<void()>* send = nullptr;
  std::chrono::steady_clock::time_point next;

  void tick(std::chrono::steady_clock::time_point now) {
    if (!send || !*send || now < next) return;
    (*send)();
    while (next <= now) next += kToolHeartbeatPeriod;
  }
  std::chrono::steady_clock::time_point wake_by(std::chrono::steady_clock::time_point other) const {
    return send && *send ? std::min(other, next) : other;
  }
};

std::shared_ptr<RunningCall> start_call(const ToolCall& call, const ToolDispatch& dispatch,
                                        const ToolCallContext& base_context,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::size_t position) {
  auto running = std::make_shared<RunningCall>();
  running->limit = call_time_limit(call, dispatch);
  running->started = std::chrono::steady_clock::now();
  running->deadline = deadline;
  ToolCallContext context = base_context;
  context.tool_use_id = call.id;
  context.trajectory_index = base_context.trajectory_index + position;
  context.stop = running->stop.get_token();
  context.hold_time_limit = [weak = std::weak_ptr<RunningCall>(running)] {
    auto call = weak.lock();
    if (!call) return;
    std::lock_guard lock(call->mutex);
    call->deadline = std::chrono::steady_clock::time_point::max();
  };
  context.restart_time_limit = [weak = std::weak_ptr<RunningCall>(running)] {
    auto call = weak.lock();
    if (!call) return;
    std::lock_guard lock(call->mutex);
    call->started = std::chrono::steady_clock::now();
    call->deadline = call->started + call->limit;
    call->done_signal.notify_all();
  };
  // The thread owns copies of everything it touches: an abandoned call cannot reach into the
  // turn after the turn has moved on.
  // A call runs at the call depth of the turn that makes it: nested agent calls see how deep
  // they are although each call runs on a thread of its own. The threads are the blocking
  // pool's, reused from call to call: a call that hangs holds up no other.
  base::BlockingPool::shared().run([running, execute = dispatch.execute, call,
                                    context = std::move(context),
                                    frame = CallDepthFrame{}]() mutable {
    CallDepthFrameScope depth_scope(frame);
    ToolExecution execution;
    try {
      execution =
          execute ? execute(call, context) : ToolExecution{"Unknown tool: " + call.name, true};
    } catch (const std::exception& error) {
      execution = {std::string("Tool execution failed: ") + error.what(), true};
    } catch (...) {
      execution = {"Tool execution failed", true};
    }
    // The turn takes the steps once it alone holds their list, which it checks after the result.
    context.trajectory.reset();
    std::lock_guard lock(running->mutex);
    running->result = std::move(execution);
    running->done_signal.notify_all();
  });
  return running;
}

TimedToolOutcome await_call(RunningCall& running, const std::stop_token& turn_stop,
                            HeartbeatClock& heartbeat) {
  std::unique_lock lock(running.mutex);
  // The deadline may move later while the call waits for a human decision.
  while (!running.result && !turn_stop.stop_requested()) {
    // A held limit is looked at again every second.
    const auto now = std::chrono::steady_clock::now();
    const auto deadline =
        heartbeat.wake_by(std::min(running.deadline, now + std::chrono::seconds(1)));
    if (running.done_signal.wait_until(lock, turn_stop, deadline,
                                       [&running] { return running.result.has_value(); })) {
      break;
    }
    const auto woke = std::chrono::steady_clock::now();
    if (woke >= running.deadline) break;
    // A finished call is served before a tick that is due at the same moment; the tick is
    // sent without the call's lock.
    lock.unlock();
    heartbeat.tick(woke);
    lock.lock();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - running.started);
  TimedToolOutcome outcome;
  outcome.limit = running.limit;
  outcome.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  if (running.result) {
    outcome.execution = std::move(*running.result);
    return outcome;
  }
  lock.unlock();
  running.stop.request_stop();
  outcome.kind = turn_stop.stop_requested() ? TimedToolOutcome::Kind::Stopped
                                            : TimedToolOutcome::Kind::TimedOut;
  return outcome;
}

}  // namespace

ToolEffectClass tool_effect_class(std::string_view name) {
  if (listed(kReadOnlyTools, name)) return ToolEffectClass::ReadOnly;
  if (listed(kWriteTools, name)) return ToolEffectClass::Writes;
  if (listed(kProcessTools, name)) return ToolEffectClass::Processes;
  if (name.starts_with("agent_") || name.starts_with("channel_") || name == "mcp_vesk_vesk_run" ||
      name.find("send") != std::string_view::npos || name.find("post") != std::string_view::npos ||
      name.find("publish") != std::string_view::npos) {
    return ToolEffectClass::External;
  }
  return ToolEffectClass::Writes;
}

std::vector<std::size_t> dedupe_tool_calls(const std::vector<ToolCall>& calls) {
  std::vector<std::size_t> answered_by(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    answered_by[i] = i;
    if (tool_effect_class(calls[i].name) != ToolEffectClass::ReadOnly) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (answered_by[j] == j && calls[j].name == calls[i].name &&
          calls[j].input == calls[i].input) {
        answered_by[i] = j;
        break;
      }
    }
  }
  return answered_by;
}

std::optional<CompletionResponse> with_unique_tool_ids(const CompletionResponse& response,
                                                       const std::vector<types::Message>& history) {
  std::set<std::string> used;
  for (const auto& message : history) {
    const auto* blocks = std::get_if<std::vector<types::ContentBlock>>(&message.content);
    if (blocks == nullptr) continue;
    for (const auto& block : *blocks) {
      if (const auto* use = std::get_if<types::ContentBlock::ToolUse>(&block.value)) {
        used.insert(use->id);
      }
    }
  }
  std::optional<CompletionResponse> renamed;
  std::map<std::string, std::size_t> seen;  // calls of each id so far in this answer
  for (std::size_t i = 0; i < response.tool_calls.size(); ++i) {
    const std::string& id = response.tool_calls[i].id;
    if (id.empty()) continue;
    const std::size_t occurrence = seen[id]++;
    if (used.insert(id).second) continue;
    std::string fresh;
    for (std::size_t n = 2; fresh.empty() || used.contains(fresh); ++n) {
      fresh = id + "-" + std::to_string(n);
    }
    used.insert(fresh);
    if (!renamed) renamed = response;
    renamed->tool_calls[i].id = fresh;
    // The call's own tool-use block: the one of the same rank among the blocks of that id.
    std::size_t rank = 0;
    for (std::size_t b = 0; b < response.content.size(); ++b) {
      const auto* use = std::get_if<types::ContentBlock::ToolUse>(&response.content[b].value);
      if (use == nullptr || use->id != id) continue;
      if (rank++ == occurrence) {
        std::get<types::ContentBlock::ToolUse>(renamed->content[b].value).id = fresh;
        break;
      }
    }
  }
  return renamed;
}

std::vector<std::pair<std::size_t, std::size_t>> partition_tool_call_batches(
    const std::vector<ToolCall>& calls) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t index = 0;
  while (index < calls.size()) {
    std::size_t end = index + 1;
    if (tool_effect_class(calls[index].name) == ToolEffectClass::ReadOnly) {
      while (end < calls.size() &&
             tool_effect_class(calls[end].name) == ToolEffectClass::ReadOnly) {
        ++end;
      }
    }
    batches.emplace_back(index, end);
    index = end;
  }
  return batches;
}

std::vector<TimedToolOutcome> run_tool_batch(const std::vector<const ToolCall*>& calls,
                                             bool concurrent, const ToolDispatch& dispatch,
                                             const ToolCallContext& context, std::stop_token stop,
                                             const std::function<void()>& heartbeat) {
  std::vector<TimedToolOutcome> outcomes;
  outcomes.reserve(calls.size());
  // Every deadline is fixed now, when the batch is prepared.
  const auto prepared = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  deadlines.reserve(calls.size());
  for (const ToolCall* call : calls)
    deadlines.push_back(prepared + call_time_limit(*call, dispatch));
  HeartbeatClock clock{&heartbeat, prepared + kToolHeartbeatPeriod};
  if (concurrent) {
    std::vector<std::shared_ptr<RunningCall>> running;
    running.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      running.push_back(start_call(*calls[i], dispatch, context, deadlines[i], i));
    }
    for (auto& call : running) outcomes.push_back(await_call(*call, stop, clock));
    return outcomes;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (stop.stop_requested()) {
      auto& stopped = outcomes.emplace_back();
      stopped.kind = TimedToolOutcome::Kind::Stopped;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadlines[i]) {
      // The earlier calls used up this call's time: it is not started at all.
      auto& timed_out = outcomes.emplace_back();
      timed_out.kind = TimedToolOutcome::Kind::TimedOut;
      timed_out.limit = call_time_limit(*calls[i], dispatch);
      continue;
    }
    auto running = start_call(*calls[i], dispatch, context, deadlines[i], i);
    outcomes.push_back(await_call(*running, stop, clock));
  }
  return outcomes;
}

bool batch_needs_approval(const std::vector<const ToolCall*>& calls,
                          const std::vector<std::string>& offered_tool_names) {
  if (offered_tool_names.empty()) return false;
  return std::any_of(calls.begin(), calls.end(), [&](const ToolCall* call) {
    return !is_capability_exempt_tool(call->name) &&
           !allowed_tools_contains(call->name, offered_tool_names);
  });
}

std::string tool_batch_label(const std::vector<const ToolCall*>& calls) {
  std::string label;
  for (const ToolCall* call : calls) {
    if (!label.empty()) label += ", ";
    label += call->name;
  }
  return label.empty() ? std::string("tools") : label;
}

std::string tool_name_for_display(std::string_view name) {
  std::string cleaned;
  std::size_t index = 0;
  while (index < name.size()) {
    const auto byte = static_cast<unsigned char>(name[index]);
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (index + length > name.size()) length = name.size() - index;
    const auto piece = name.substr(index, length);
    index += length;
    if (length == 1 && (byte < 32 || byte == 127)) continue;
    // U+0080 to U+009F, the C1 controls, are written C2 80 to C2 9F.
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(piece[1]) <= 0x9F) continue;
    cleaned.append(piece);
  }
  return std::string(text::utf8_prefix(cleaned, 64));
}

}  // namespace velmiros::runtime
