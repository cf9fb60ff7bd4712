// The tool phase of an agent turn: the answer stored with a tool-use block per call, each call
// admitted or refused (loop guard, hooks, required parameters), the admitted calls run in
// batches, one result block per call, and the exits and notes that follow from the results.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_turn_state.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/hardening/build_diagnostics.hpp"
#include "velmiros/runtime/loop/loop_summary.hpp"
#include "velmiros/runtime/loop/turn_texts.hpp"
#include "velmiros/runtime/tool_runner/mcp_hint_learning.hpp"
#include "velmiros/runtime/tool_runner/tool_names.hpp"
#include "velmiros/runtime/tool_runner/trajectory_frame.hpp"

namespace velmiros::runtime {

using turn_steps::blocks_message;
using turn_steps::loop_log;
using turn_steps::text_message;
using turn_steps::tool_result_block;

std::optional<AgentLoopOutput> AgentTurn::State::tool_phase(const CompletionResponse& given) {
  // The stored history keeps every tool-call id once, whatever ids the provider reuses.
  const auto renamed = with_unique_tool_ids(given, session().messages);
  const CompletionResponse& response = renamed ? *renamed : given;
  consecutive_max_tokens = 0;
  tools_used_this_turn = true;
  const auto& calls = response.tool_calls;
  store_tool_answer(response);
  turn_tool_calls += static_cast<std::uint32_t>(calls.size());

  const auto answered_by = dedupe_tool_calls(calls);
  std::vector<ToolSlot> slots(calls.size());
  std::vector<std::size_t> admitted;
  if (auto exit = admit_tool_calls(calls, answered_by, slots, admitted)) return exit;
  run_admitted_calls(calls, admitted, slots);
  // The session goal is credited with the calls that ran, once they have; the write gate is
  // asked each time, so that a rollout refusal is counted at this write point too.
  if (!admitted.empty() && turn_steps::memory_write_allowed(inputs.memory_controls) && writer) {
    writer->count_goal_tool_calls(static_cast<std::uint32_t>(admitted.size()));
  }
  ToolResults results = tool_result_blocks(calls, answered_by, slots);

  if (inputs.on_tool_result) {
    // Only the calls that ran have a result to show; a refused call's is the refusal.
    for (std::size_t i = 0; i < results.blocks.size(); ++i) {
      if (slots[answered_by[i]].refusal) continue;
      const auto& result = std::get<types::ContentBlock::ToolResult>(results.blocks[i].value);
      if (!renamed) {
        inputs.on_tool_result(result);
        continue;
      }
      // The consumer saw the call under the provider's id while it streamed; the renamed id
      // would leave its card without a result.
      auto shown = result;
      shown.tool_use_id = given.tool_calls[i].id;
      inputs.on_tool_result(shown);
    }
  }
  if (results.stopped || inputs.stop.stop_requested()) {
    session().messages.push_back(blocks_message(types::Role::user, std::move(results.blocks)));
    return stopped();
  }
  note_vesk_batch(calls, results.blocks);
  if (auto exit = all_blocked_exit(results.blocks)) return exit;
  append_tool_results(std::move(results.blocks));
  return std::nullopt;
}

void AgentTurn::State::store_tool_answer(const CompletionResponse& response) {
  // The stored answer holds one tool-use block per call, so that every result has its call.
  auto content = response.content;
  for (const auto& call : response.tool_calls) {
    const bool present =
        std::any_of(content.begin(), content.end(), [&](const types::ContentBlock& b) {
          const auto* use = std::get_if<types::ContentBlock::ToolUse>(&b.value);
          return use && use->id == call.id;
        });
    if (!present) {
      content.push_back(
          types::ContentBlock{types::ContentBlock::ToolUse{call.id, call.name, call.input, {}}});
    }
  }
  push_both(blocks_message(types::Role::assistant, std::move(content)));
}

std::optional<AgentLoopOutput> AgentTurn::State::admit_tool_calls(
    const std::vector<ToolCall>& calls, const std::vector<std::size_t>& answered_by,
    std::vector<ToolSlot>& slots, std::vector<std::size_t>& admitted) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (answered_by[i] != i) continue;
    const auto& call = calls[i];
    // A run no strict validation covers is refused first, and only refused: the guard does not
    // count it and nothing is recorded, so the same run once validated starts afresh.
    if (auto refusal = vesk_run_refusal(call)) {
      slots[i].refusal = std::move(*refusal);
      continue;
    }
    auto verdict = loop_guard_check(guard, call.name, call.input);
    if (verdict.kind == LoopGuardVerdict::Kind::Block) {
      loop_log().warn(
          by_mode("Tool call blocked by loop guard", "Tool call blocked by loop guard (streaming)"),
          {{"tool", call.name}});
      record_loop_telemetry_event("block", call.name, verdict.message);
      record_failure("block", call.name, verdict.message);
      slots[i].refusal = verdict.message;
      continue;
    }
    if (verdict.kind == LoopGuardVerdict::Kind::CircuitBreak) {
      loop_log().warn(by_mode("Circuit breaker triggered", "Circuit breaker triggered (streaming)"),
                      {{"tool", call.name}});
      record_loop_telemetry_event("circuit_break", call.name, verdict.message);
      record_failure("circuit_break", call.name, verdict.message);
      // No call of this answer runs; each still gets a result, so the stored history stays
      // whole for the next turn.
      std::vector<types::ContentBlock> results;
      for (const auto& c : calls)
        results.push_back(tool_result_block(c.id, c.name, verdict.message, true));
      session().messages.push_back(blocks_message(types::Role::user, std::move(results)));
      save_or_warn("Failed to save session on circuit break: {}");
      fire(HookEvent::AgentLoopEnd, [&] {
        return nlohmann::json{{"reason", "circuit_break"}, {"error", verdict.message}};
      });
      return std::unexpected(AgentLoopError{AgentLoopError::Kind::Internal, verdict.message});
    }
    if (inputs.streaming) {
      loop_log().debug("Executing tool (streaming)", {{"tool", call.name}, {"id", call.id}});
    }
    phase(LoopPhase::Kind::ToolUse, tool_name_for_display(call.name));
    reply_phase(ReplyPhase::Kind::ToolUse, tool_name_for_display(call.name));
    if (inputs.hooks) {
      auto hooked =
          fire_hook(*inputs.hooks, HookContext{manifest().name,
                                               agent_id,
                                               HookEvent::BeforeToolCall,
                                               {{"tool_name", call.name}, {"input", call.input}}});
      if (!hooked) {
        auto text = turn_texts::hook_blocked(call.name, hooked.error().text());
        record_failure("hook_blocked", call.name, text);
        slots[i].refusal = std::move(text);
        continue;
      }
    }
    if (auto definition = std::find_if(
            inputs.tools.begin(), inputs.tools.end(),
            [&call](const types::ToolDefinition& tool) { return tool.name == call.name; });
        definition != inputs.tools.end()) {
      if (auto refusal = inputs.hardening.check_required_params(call, *definition)) {
        loop_log().debug(by_mode("Pre-execution param validation failed",
                                 "Pre-execution param validation failed (streaming)"),
                         {{"tool", call.name}});
        record_failure("param_validation", call.name, *refusal);
        slots[i].refusal = std::move(*refusal);
        continue;
      }
    }
    if (verdict.kind == LoopGuardVerdict::Kind::Warn) slots[i].warning = verdict.message;
    executed_tool_names.insert(call.name);
    admitted.push_back(i);
  }
  return std::nullopt;
}

void AgentTurn::State::run_admitted_calls(const std::vector<ToolCall>& calls,
                                          const std::vector<std::size_t>& admitted,
                                          std::vector<ToolSlot>& slots) {
  // Batches over the admitted calls, in order.
  std::vector<ToolCall> admitted_calls;
  for (auto i : admitted) admitted_calls.push_back(calls[i]);
  ToolCallContext context{.caller_agent_id = agent_id,
                          .kernel = inputs.kernel,
                          .allowed_tools = offered_tool_names,
                          .hand_allowed_env = hand_allowed_env};
  context.session_id = session().id;
  context.tool_grants = inputs.tool_grants;
  context.telemetry = inputs.telemetry;
  context.orchestration_context = inputs.shared_orchestration;
  // One slot per admitted call, which the dispatcher fills with the call's step.
  std::shared_ptr<TrajectoryBuffer> steps;
  if (writer && learning.trajectories && !admitted_calls.empty()) {
    steps = std::make_shared<TrajectoryBuffer>();
    steps->entries.resize(admitted_calls.size());
    context.trajectory = steps;
  }
  for (auto [start, end] : partition_tool_call_batches(admitted_calls)) {
    std::vector<const ToolCall*> batch;
    for (auto k = start; k < end; ++k) batch.push_back(&admitted_calls[k]);
    // A batch that may stop for a one-time grant runs one call at a time.
    const bool needs_approval = batch_needs_approval(batch, offered_tool_names);
    std::function<void()> heartbeat;
    if (inputs.on_tool_heartbeat) {
      std::string detail = tool_batch_label(batch) +
                           (needs_approval ? " — awaiting your approval…" : " — still running…");
      heartbeat = [this, detail = std::move(detail)] { inputs.on_tool_heartbeat(detail); };
    }
    context.trajectory_index = start;
    auto outcomes = run_tool_batch(batch, !needs_approval && batch.size() > 1, inputs.tool_dispatch,
                                   context, inputs.stop, heartbeat);
    for (auto k = start; k < end; ++k) slots[admitted[k]].outcome = std::move(outcomes[k - start]);
  }
  if (!admitted.empty()) session().last_tool_activity_unix_ms = base::now_unix_millis();
  context.trajectory.reset();
  if (steps) merge_trajectory_steps(std::move(steps));
}

void AgentTurn::State::merge_trajectory_steps(std::shared_ptr<TrajectoryBuffer> steps) {
  // A call abandoned at its time limit may still write into the list: its steps are not taken.
  if (const auto holders = steps.use_count(); holders > 1) {
    loop_log().debug(by_mode("trajectory buffer still shared after tool batch; skipping merge",
                             "trajectory buffer still shared after tool batch (streaming); "
                             "skipping merge"),
                     {{"agent", manifest().name}, {"refs", static_cast<std::uint64_t>(holders)}});
    return;
  }
  for (auto& entry : steps->entries) {
    if (!entry) continue;
    TurnTrajectoryStep step{.tool = std::move(entry->operation),
                            .duration_ms = entry->duration_ms,
                            .success = entry->success,
                            .error = std::move(entry->error),
                            .step_id = std::move(entry->step_id),
                            .timestamp_ms = entry->timestamp_ms};
    if (entry->tool_telemetry) step.tool_telemetry = document::to_json(*entry->tool_telemetry);
    trajectory.push_back(std::move(step));
  }
}

ToolResults AgentTurn::State::tool_result_blocks(const std::vector<ToolCall>& calls,
                                                 const std::vector<std::size_t>& answered_by,
                                                 std::vector<ToolSlot>& slots) {
  // One result block per call, in the answer's order.
  ToolResults results{std::vector<types::ContentBlock>(calls.size()), false};
  auto note_error = [this](const std::string& tool, const std::string& text) {
    if (auto summary = loop_guard_summary(text)) {
      last_error_tool = tool;
      last_error_summary = std::move(summary);
    }
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (answered_by[i] != i) continue;
    const auto& call = calls[i];
    auto& slot = slots[i];
    const auto arguments =
        call.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (slot.refusal) {
      note_error(call.name, *slot.refusal);
      result.tools.push_back({call.name, arguments, *slot.refusal, true});
      results.blocks[i] = tool_result_block(call.id, call.name, *slot.refusal, true);
      continue;
    }
    bool is_error = true;
    std::string text = tool_result_text(call, slot, is_error, results.stopped);
    if (is_error) note_error(call.name, text);
    result.tools.push_back({call.name, arguments, text, is_error});
    results.blocks[i] = tool_result_block(call.id, call.name, std::move(text), is_error);
  }
  // A repeated call is answered with a copy of its first call's result.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (answered_by[i] == i) continue;
    auto copy = std::get<types::ContentBlock::ToolResult>(results.blocks[answered_by[i]].value);
    copy.tool_use_id = calls[i].id;
    results.blocks[i] = types::ContentBlock{std::move(copy)};
  }
  return results;
}

std::string AgentTurn::State::tool_result_text(const ToolCall& call, ToolSlot& slot, bool& is_error,
                                               bool& stopped_here) {
  auto& outcome = *slot.outcome;
  if (outcome.kind == TimedToolOutcome::Kind::Stopped) {
    stopped_here = true;
    return turn_texts::tool_stopped(call.name);
  }
  // A call that ran out of time is answered with its time-out text, which then goes the way
  // of any other result: the hook, the budget and the loop guard's look see it.
  std::string timed_out;
  if (outcome.kind == TimedToolOutcome::Kind::TimedOut) {
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(outcome.limit).count());
    loop_log().warn(
        fmt::format(fmt::runtime(by_mode("Tool execution timed out after {}s",
                                         "Tool execution timed out after {}s (streaming)")),
                    seconds),
        {{"tool", call.name}});
    timed_out = turn_texts::tool_timed_out(call.name, seconds);
  }
  const bool ran_out = outcome.kind == TimedToolOutcome::Kind::TimedOut;
  const std::string& raw = ran_out ? timed_out : outcome.execution.content;
  is_error = ran_out || outcome.execution.is_error;
  fire(HookEvent::AfterToolCall, [&] {
    return nlohmann::json{{"tool_name", call.name}, {"result", raw}, {"is_error", is_error}};
  });
  record_mcp_tool_outcome(call.name, is_error);
  // What the result teaches is learned from it as the tool gave it, before the budget cuts it
  // and the loop guard adds its notes: an error is remembered as a failure; a successful
  // answer updates the session's VESK state blocks, kept for the system prompt of its next
  // turn, with the facts learned from the ones that changed.
  if (is_error) {
    record_tool_error(call.name, raw);
  } else {
    learn_from_mcp_hints(writer.get(), learning.learning_off, session().id, call.name, raw);
  }
  std::string text = tool_result_budget(raw, budget);
  if (slot.warning) text += std::string(kLoopGuardMarker) + " " + *slot.warning;
  if (auto note = inputs.hardening.result_note(guard, call, raw)) {
    text += std::string(kLoopGuardMarker) + " " + *note;
  }
  return text;
}

std::optional<AgentLoopOutput> AgentTurn::State::all_blocked_exit(
    std::vector<types::ContentBlock>& results) {
  const bool all_blocked =
      !results.empty() && std::all_of(results.begin(), results.end(), [](const auto& b) {
        const auto& r = std::get<types::ContentBlock::ToolResult>(b.value);
        return r.is_error && is_blocked_tool_result(r.content);
      });
  consecutive_all_blocked = all_blocked ? consecutive_all_blocked + 1 : 0;
  if (consecutive_all_blocked <= 2) return std::nullopt;
  loop_log().warn(
      fmt::format(fmt::runtime(by_mode(
                      "All tool calls blocked for {} consecutive iterations — exiting early",
                      "All tool calls blocked for {} consecutive iterations — exiting early "
                      "(streaming)")),
                  consecutive_all_blocked),
      {{"agent", manifest().name}, {"consecutive_all_blocked", consecutive_all_blocked}});
  auto reply =
      turn_texts::blocked_tools_reply(last_error_tool, last_error_summary, consecutive_all_blocked);
  record_loop_telemetry_event("early_exit_all_blocked", std::nullopt, reply);
  // The refusals are stored before the reply: the answer's tool calls keep their results.
  session().messages.push_back(blocks_message(types::Role::user, std::move(results)));
  session().messages.push_back(text_message(types::Role::assistant, reply));
  save_or_warn(by_mode("Failed to save session on all-blocked exit: {}",
                       "Failed to save session on all-blocked exit (streaming): {}"));
  reply_phase(ReplyPhase::Kind::Writing);
  phase(LoopPhase::Kind::Done);
  stream_own_reply(reply);
  return finish_step(std::move(reply), AgentLoopOutcome::BlockedByLoopGuard, iteration + 1);
}

void AgentTurn::State::append_tool_results(std::vector<types::ContentBlock> results) {
  std::size_t denied = 0;
  for (const auto& block : results) {
    const auto& r = std::get<types::ContentBlock::ToolResult>(block.value);
    if (r.is_error && r.content.find(turn_texts::kApprovalDeniedMarker) != std::string::npos) {
      ++denied;
    }
  }
  if (denied > 0) {
    results.push_back(types::ContentBlock{
        types::ContentBlock::Text{turn_texts::approval_denied_notice(denied), {}}});
  }
  if (inputs.hardening.tool_error_hint) {
    if (auto hint = inputs.hardening.tool_error_hint(results, denied)) {
      results.push_back(types::ContentBlock{types::ContentBlock::Text{std::move(*hint), {}}});
    }
  }
  attach_build_diagnostics(results, budget, inputs.env);
  session_turn_delta_block(results, budget, inputs.env);
  push_both(blocks_message(types::Role::user, std::move(results)));
  if (iteration + 4 >= max_iterations) {
    const std::string_view warning =
        vesk_failure
            ? by_mode("Approaching iteration limit with unresolved VESK authoring failure",
                      "Approaching iteration limit with unresolved VESK authoring "
                      "failure (streaming)")
            : by_mode("Approaching iteration limit — injecting wrap-up prompt",
                      "Approaching iteration limit (streaming) — injecting wrap-up prompt");
    loop_log().warn(
        warning,
        {{"agent", manifest().name}, {"iteration", iteration}, {"max_iterations", max_iterations}});
    // A pending language-tool failure asks for its repair, not for a summary of success.
    working.push_back(text_message(types::Role::user, vesk_failure
                                                          ? language_tool_hint(*vesk_failure)
                                                          : std::string(turn_texts::kWrapUp)));
  }
  save_or_warn("Failed to interim-save session: {}");
}

}  // namespace velmiros::runtime
