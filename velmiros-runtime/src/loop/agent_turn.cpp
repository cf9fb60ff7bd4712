// The course of one agent turn: its beginning, the head of each iteration (the sticky workflow,
// queued input, the offered tools), the model call and the routing of each answer. The set-up
// is in turn_setup.cpp, the answers in turn_answers.cpp, the tool phase in turn_tool_phase.cpp,
// the state they share in agent_turn_state.hpp.
#include "velmiros/runtime/loop/agent_turn.hpp"

#include "agent_turn_state.hpp"

#include "velmiros/runtime/tool_runner/capability_gate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/compaction/context_budget.hpp"
#include "velmiros/runtime/compaction/context_overflow.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/text_vitals.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"
#include "velmiros/runtime/hardening/host_tool_gate.hpp"
#include "velmiros/runtime/hardening/loop_guard.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/tool_selection.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/hardening/turn_trace.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"
#include "velmiros/runtime/loop/loop_summary.hpp"
#include "velmiros/runtime/loop/planner_eligibility.hpp"
#include "velmiros/runtime/loop/reply_directives.hpp"
#include "velmiros/runtime/loop/turn_eco.hpp"
#include "velmiros/runtime/loop/turn_texts.hpp"
#include "velmiros/runtime/loop/turn_tools.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/prompt/orchestration_section.hpp"
#include "velmiros/runtime/prompt/prompt_builder.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/compression_metrics.hpp"
#include "vesk/compression/compression_profiles.hpp"
#include "vesk/compression/eco_mode.hpp"

namespace velmiros::runtime {

namespace {

// Rollout rules of the write gate; false when they refuse. The mode is compared as a view:
// its size tells most words apart without a byte read (the gate is asked several times a turn).
bool rollout_allows(const GraphMemoryControls& controls, std::atomic<std::uint64_t>& refused) {
  const std::string_view mode = controls.rollout_mode;
  const bool allowed = mode == "internal" ? controls.internal_agent
                       : mode == "opt_in" ? (controls.opt_in_agent || controls.internal_agent)
                                          : mode != "off";
  if (!allowed) refused.fetch_add(1);
  return allowed;
}

}  // namespace

namespace turn_steps {

const base::Logger& loop_log() {
  static const base::Logger logger("velmiros_runtime::agent_loop");
  return logger;
}

types::Message text_message(types::Role role, std::string text) {
  types::Message message;
  message.role = role;
  message.content = std::move(text);
  return message;
}

types::Message blocks_message(types::Role role, std::vector<types::ContentBlock> blocks) {
  types::Message message;
  message.role = role;
  message.content = std::move(blocks);
  return message;
}

types::ContentBlock tool_result_block(std::string id, std::string name, std::string content,
                                      bool is_error) {
  return types::ContentBlock{types::ContentBlock::ToolResult{std::move(id), std::move(name),
                                                             std::move(content), is_error}};
}

AgentLoopCounters& counters() {
  return agent_loop_counters();
}

bool memory_write_allowed(const GraphMemoryControls& controls) {
  if (!rollout_allows(controls, counters().rollout_suppressed_writes_total)) return false;
  return controls.enabled && !controls.temporary_mode;
}

}  // namespace turn_steps

namespace {

using turn_steps::blocks_message;
using turn_steps::loop_log;
using turn_steps::text_message;
using turn_steps::tool_result_block;

namespace texts = turn_texts;
using types::ContentBlock;
using types::Message;
using types::Role;

using turn_steps::counters;

std::string last_user_text(const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == Role::user) return tool_uses_as_text(it->content);
  }
  return {};
}

}  // namespace

// The chat commands that pin or clear the sticky workflow, on the user's own message only: a
// tool result or a note of the loop never changes the session's tools.
void AgentTurn::State::apply_sticky_slash_command() {
  if (iteration != 0) return;
  const auto user_text = last_user_message_text(session().messages);
  const auto command = user_text ? sticky_command(*user_text) : StickyCommand::None;
  if (command == StickyCommand::On) {
    session().sticky_workflow =
        workflow_sticky_state_to_json(sticky_state_for_slash_on(inputs.tools.get()));
    counters().sticky_workflow_enabled_slash_total.fetch_add(1);
    // A refused save leaves the change in this turn's session, and says nothing.
    (void)save_session();
  } else if (command == StickyCommand::Off && session().sticky_workflow) {
    session().sticky_workflow.reset();
    counters().sticky_workflow_cleared_explicit_total.fetch_add(1);
    (void)save_session();
  }
}

void AgentTurn::State::apply_queued_input() {
  // The streaming turn counts a queued text in characters, the plain one in bytes.
  const auto length = [this](const std::string& text) {
    return inputs.streaming ? text::utf8_length(text) : text.size();
  };
  if (inputs.btw_queue) {
    while (auto text = inputs.btw_queue->try_recv()) {
      loop_log().info(fmt::format("Injecting /btw context ({} chars)", length(*text)));
      working.push_back(text_message(Role::user, texts::btw_message(*text)));
    }
  }
  if (inputs.redirect_queue) {
    if (auto text = inputs.redirect_queue->try_recv()) {
      loop_log().info(fmt::format("Applying /redirect override ({} chars)", length(*text)));
      std::size_t removed = 0;
      for (auto it = working.end(); it != working.begin() && removed < 8;) {
        --it;
        if (it->role == Role::assistant) {
          it = working.erase(it);
          ++removed;
        }
      }
      if (removed > 0) {
        loop_log().info(fmt::format("Pruned {} assistant messages for /redirect", removed));
        working_paired = {};
      }
      working.push_back(text_message(Role::system, texts::redirect_message(*text)));
    }
  }
}

ToolList AgentTurn::State::offered_tools(ToolOffer offer) {
  expire_workflow_sticky_state(session().sticky_workflow, base::now_unix_millis());
  apply_sticky_slash_command();
  auto sticky = workflow_sticky_state_from_json(session().sticky_workflow);
  const auto user_text = last_user_text(working);
  const bool suppress = inputs.hardening.suppress_tools(
      ToolGateInput{manifest(), session().messages, system_prompt,
                    session().last_tool_activity_unix_ms, user_text});
  if (suppress && sticky && sticky->clear_on_plain_chat) {
    session().sticky_workflow.reset();
    counters().sticky_workflow_cleared_plain_chat_total.fetch_add(1);
    // Best effort: the state is gone from this turn whether or not the store took it.
    (void)save_session();
    sticky.reset();
  }
  if (offer == ToolOffer::ModelCall && !suppress && sticky && sticky->active()) {
    counters().sticky_workflow_active_turns_total.fetch_add(1);
  }
  // A turn whose tools are suppressed is offered none whatever their names.
  std::vector<std::string> available;
  if (!suppress) {
    available.reserve(inputs.tools.size());
    for (const auto& tool : inputs.tools) available.push_back(tool.name);
  }
  offered_tool_names = effective_tool_names(suppress, available, user_text, active_infer_tool_patch,
                                            sticky, inputs.env);
  offered = select_tool_list(inputs.tools, offered_tool_names);
  return offered;
}

AgentTurn::AgentTurn(AgentLoopInputs& inputs) : state_(std::make_unique<State>(inputs)) {
  inputs.hardening = with_default_hardening(std::move(inputs.hardening), inputs.env);
}

AgentTurn::~AgentTurn() {
  // A turn that ends by an exception before its first request went out keeps the user's
  // message, as one that saved it at its start did. The exception goes on: a failure of this
  // save must not end the process while it unwinds.
  try {
    if (state_) state_->save_user_message();
  } catch (...) {
  }
  // The turn's prompt, done with, may serve the thread's next copy of its kept prompt.
  if (state_) give_back_system_prompt(std::move(state_->system_prompt));
}

void AgentTurn::begin() {
  auto& s = *state_;
  s.start_turn();
  // Seeded before recall, so that an agent's very first prompt already offers the patterns.
  s.seed_recovery_patterns();
  s.recall_and_base_prompt();
  s.decide_planner();
  s.snapshot_preflight();
  s.memory_graph_blocks();
  s.compress_user_message();
  const auto& stats = s.result;
  if (s.inputs.on_compression_stats &&
      (stats.compression_savings_pct > 0 || stats.adaptive_eco_effective_mode ||
       stats.eco_counterfactual || stats.prompt_receipt)) {
    s.inputs.on_compression_stats(stats);
  }
  s.build_working_history();
  s.score_turn_prompt();
  // The user's message is stored before the first model answer is read, so that a crash during
  // the call keeps it: on its own when the stored session holds the rest, until the turn's next
  // save writes the session with it (a start after a crash folds it into the session). It is
  // saved while the first request is on its way (call_model), when the provider works on it,
  // or by the first other save of the turn, whichever comes first.
  s.user_message_due = true;
  s.init_loop_state();
  // Items left for the session before this turn are not this turn's: it starts without any.
  memory::clear_session_pending_items(s.session());
  // No grant reaches into the next turn.
  if (s.inputs.tool_grants) s.inputs.tool_grants->clear();
  if (s.inputs.orchestration && !s.inputs.shared_orchestration) {
    s.inputs.shared_orchestration =
        std::make_shared<SharedOrchestrationContext>(*s.inputs.orchestration);
  }
}

std::variant<CompletionRequest, AgentLoopOutput> AgentTurn::next_request() {
  auto& s = *state_;
  if (s.inputs.stop.stop_requested()) return s.stopped();
  if (s.next_iteration >= s.max_iterations) return s.max_iterations_exit();
  s.iteration = s.next_iteration++;
  // Events are made only for a turn whose telemetry is recorded.
  if (s.inputs.telemetry) s.record_loop_iteration_event();
  loop_log().debug(s.by_mode("Agent loop iteration", "Streaming agent loop iteration"),
                   {{"iteration", s.iteration}});

  s.apply_queued_input();
  const auto recovery = recover_context_overflow(
      s.working, s.system_prompt, s.inputs.tools, s.budget.context_window_tokens,
      s.inputs.limits.context_overflow_soft_bps, s.inputs.limits.context_overflow_hard_bps);
  if (recovery.stage == OverflowRecovery::Stage::Exhausted) {
    // The streaming turn tells its consumer instead.
    if (!s.inputs.streaming) {
      loop_log().warn("Context overflow unrecoverable — suggest /reset or /compact");
    }
    if (s.inputs.on_notice) s.inputs.on_notice("context_warning", texts::kContextOverflowNotice);
  } else if (recovery.stage != OverflowRecovery::Stage::NotNeeded && s.inputs.on_notice) {
    s.inputs.on_notice("context_warning", texts::kContextTrimNotice);
  }
  if (recovery.stage != OverflowRecovery::Stage::NotNeeded) {
    s.working_paired = {};
    s.working = s.repaired_working();
    s.working_paired = {};
  }
  compact_tool_results_to_headroom(s.working, s.budget);
  // A server's tool ceiling holds for the one iteration whose planner path set it.
  s.active_infer_tool_patch.reset();
  if (auto planned = s.planner_answer()) return std::move(*planned);

  CompletionRequest request;
  request.model = strip_provider_prefix(s.manifest().model.model, s.manifest().model.provider);
  request.tools = s.offered_tools();
  // Whatever trimming did, what is sent pairs every tool result with its call.
  request.messages = s.repaired_working();
  request.max_tokens = s.manifest().model.max_tokens;
  request.temperature = s.manifest().model.temperature;
  // Lent for the call, not copied: nothing reads the turn's prompt until the call returns it.
  request.system = std::move(s.system_prompt);
  // A streaming turn's first answer streams to its caller; every later one is thought about.
  s.phase(s.inputs.streaming && s.iteration == 0 ? LoopPhase::Kind::Streaming
                                                 : LoopPhase::Kind::Thinking);
  s.reply_phase(ReplyPhase::Kind::Queued);
  if (s.inputs.kernel) s.inputs.kernel->touch_agent(s.agent_id);
  return request;
}

std::expected<CompletionResponse, AgentLoopOutput> AgentTurn::call_model(
    CompletionRequest& request, const ModelAttempt& attempt) {
  auto& s = *state_;
  TurnLlmCall call{.driver = s.inputs.driver,
                   .provider = s.manifest().model.provider,
                   .fallback_models = s.manifest().fallback_models,
                   .kernel = s.inputs.kernel,
                   .free_tier_fallback = s.inputs.hardening.free_tier_fallback,
                   .attempt = attempt,
                   .env = s.inputs.env,
                   .streaming = s.inputs.streaming,
                   .stop = s.inputs.stop,
                   .attempt_limit = s.inputs.time_limits.llm_call,
                   .max_retry_wait = s.inputs.time_limits.max_retry_wait,
                   .retry_time_left = &s.retry_time_left};
  auto outcome = [&] {
    // The user's message is saved once the first request is written, while the provider
    // answers it; with a driver that cannot tell when that is, before the call.
    std::optional<ScopedSentHook> on_sent;
    if (s.user_message_due) {
      if (s.inputs.driver->tells_when_sent()) {
        on_sent.emplace([&s] { s.save_user_message(); });
      } else {
        s.save_user_message();
      }
    }
    return call.streaming ? stream_with_retry_and_fallback(call, request)
                          : complete_with_retry_and_fallback(call, request);
  }();
  // After a call that sent nothing.
  s.save_user_message();
  if (request.system) {
    s.system_prompt = std::move(*request.system);
    request.system.reset();
  }
  if (!outcome) {
    if (outcome.error().stopped) return std::unexpected(s.stopped());
    // The user's message (and every finished round) stays in the stored session.
    s.save_or_warn("Failed to save session after a failed LLM call: {}");
    return std::unexpected(AgentLoopOutput(std::unexpected(
        AgentLoopError{AgentLoopError::Kind::LlmDriver, std::move(outcome.error().message)})));
  }
  if (outcome->fallback_note) {
    s.result.llm_fallback_note = outcome->fallback_note;
    s.result.fallback_provider = outcome->fallback_provider;
    s.result.fallback_model = outcome->fallback_model;
  }
  const auto& usage = outcome->response.usage;
  s.result.total_usage.input_tokens += usage.input_tokens;
  s.result.total_usage.output_tokens += usage.output_tokens;
  s.result.cache_creation_input_tokens += usage.cache_creation_input_tokens;
  s.result.cache_read_input_tokens += usage.cache_read_input_tokens;
  if (outcome->response.provider_charged_usd) {
    s.result.provider_charged_usd =
        s.result.provider_charged_usd.value_or(0.0) + *outcome->response.provider_charged_usd;
    s.result.cost_usd = s.result.cost_usd.value_or(0.0) + *outcome->response.provider_charged_usd;
    s.result.total_usage.cost_usd = s.result.cost_usd;
  }
  return std::move(outcome->response);
}

std::optional<AgentLoopOutput> AgentTurn::take_answer(CompletionResponse response) {
  auto& s = *state_;
  if (response.stop_reason != StopReason::ToolUse &&
      response.stop_reason != StopReason::MaxTokens && response.tool_calls.empty() &&
      s.inputs.hardening.recover_text_tool_calls) {
    // The offered definitions, in the turn's order.
    auto recovered =
        s.inputs.hardening.recover_text_tool_calls(completion_text(response), s.offered);
    if (!recovered.empty()) {
      loop_log().info(
          s.by_mode("Recovered text-based tool calls → promoting to ToolUse",
                    "Recovered text-based tool calls (streaming) → promoting to ToolUse"),
          {{"count", recovered.size()}});
      response.content.clear();
      for (const auto& call : recovered) {
        response.content.push_back(
            ContentBlock{ContentBlock::ToolUse{call.id, call.name, call.input, {}}});
      }
      response.tool_calls = std::move(recovered);
      response.stop_reason = StopReason::ToolUse;
    }
  }
  if (s.inputs.telemetry) {
    s.emit_llm_completion_event(
        s.iteration, strip_provider_prefix(s.manifest().model.model, s.manifest().model.provider),
        response);
  }
  // A call the model asked for is never dropped: an answer with tool calls is a tool-use
  // answer whatever stop reason the provider gave it, except a cut-off one.
  if (response.stop_reason == StopReason::MaxTokens) return s.max_tokens_answer(response);
  if (!response.tool_calls.empty()) return s.tool_phase(response);
  return s.end_turn_answer(response);
}

namespace {

// Each call's id and name with the length and first 2,000 characters of its input.
nlohmann::json build_tool_calls_meta(const std::vector<ToolCall>& calls) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& call : calls) {
    const std::string input = call.input.dump();
    const auto chars = char_count(input);
    out.push_back({{"id", call.id},
                   {"name", call.name},
                   {"input_chars", chars},
                   {"input_preview", input.substr(0, char_prefix_bytes(input, 2000))},
                   {"input_truncated", chars > 2000}});
  }
  return out;
}

nlohmann::json token_usage_json(std::uint64_t input_tokens, std::uint64_t output_tokens,
                                std::uint64_t cache_creation_input_tokens,
                                std::uint64_t cache_read_input_tokens) {
  return {{"input_tokens", input_tokens},
          {"output_tokens", output_tokens},
          {"cache_creation_input_tokens", cache_creation_input_tokens},
          {"cache_read_input_tokens", cache_read_input_tokens}};
}

}  // namespace

void AgentTurn::State::emit_llm_completion_event(std::uint32_t iteration,
                                                 std::string_view api_model,
                                                 const CompletionResponse& response) const {
  const auto text = completion_text(response);
  static constexpr std::array kStops = {"EndTurn", "ToolUse", "MaxTokens", "StopSequence"};
  telemetry_event(
      "llm_completion",
      {{"iteration", iteration},
       {"api_model", api_model},
       {"stop_reason", kStops.at(static_cast<std::size_t>(response.stop_reason))},
       {"usage", token_usage_json(response.usage.input_tokens, response.usage.output_tokens,
                                  response.usage.cache_creation_input_tokens,
                                  response.usage.cache_read_input_tokens)},
       {"text_preview", std::string(text::utf8_prefix(text, 8000))},
       {"text_truncated", text::utf8_length(text) > 8000},
       {"tool_calls_meta", build_tool_calls_meta(response.tool_calls)}});
}

}  // namespace velmiros::runtime
