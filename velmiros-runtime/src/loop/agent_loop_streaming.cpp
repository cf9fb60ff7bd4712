// The streaming turn: the shared turn course with the driver's streaming call and the turn's
// own events.
#include "velmiros/runtime/loop/agent_loop_streaming.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/loop/agent_turn.hpp"
#include "velmiros/runtime/loop/turn_texts.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

std::string_view phase_text(LoopPhase::Kind kind) {
  switch (kind) {
    case LoopPhase::Kind::Thinking:
      return "thinking";
    case LoopPhase::Kind::Preparing:
      return "preparing";
    case LoopPhase::Kind::Streaming:
      return "streaming";
    case LoopPhase::Kind::Done:
      return "done";
    case LoopPhase::Kind::ToolUse:
      return "tool_use";
  }
  return "thinking";
}

nlohmann::json optional_json(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

nlohmann::json counterfactual_json(const memory::EcoCounterfactual& c) {
  return {{"applied_mode", c.applied_mode},
          {"original_tokens_est", c.original_tokens_est},
          {"applied_compressed_tokens_est", c.applied_compressed_tokens_est},
          {"vs_off_tokens_saved", c.vs_off_tokens_saved},
          {"vs_off_savings_pct", c.vs_off_savings_pct},
          {"recommended_mode", optional_json(c.recommended_mode)},
          {"recommended_compressed_tokens_est", optional_json(c.recommended_compressed_tokens_est)},
          {"tokens_saved_delta_recommended_minus_applied",
           optional_json(c.tokens_saved_delta_recommended_minus_applied)},
          {"balanced_compressed_tokens_est", optional_json(c.balanced_compressed_tokens_est)},
          {"aggressive_extra_tokens_saved_vs_balanced",
           optional_json(c.aggressive_extra_tokens_saved_vs_balanced)}};
}

// The compression statistics as the turn-level record of the stream.
stream_events::TurnMetadata compression_stats(const AgentLoopResult& stats) {
  nlohmann::json fields = {
      {"eco_counterfactual",
       stats.eco_counterfactual ? counterfactual_json(*stats.eco_counterfactual) : nullptr},
      {"graph_memory_receipt", stats.prompt_receipt
                                   ? memory::prompt_receipt_value(*stats.prompt_receipt)
                                   : nlohmann::json()},
      {"adaptive_eco_effective_mode", optional_json(stats.adaptive_eco_effective_mode)},
      {"adaptive_eco_recommended_mode", optional_json(stats.adaptive_eco_recommended_mode)},
      {"adaptive_eco_reason_codes", optional_json(stats.adaptive_eco_reason_codes)},
      {"compressed_input", optional_json(stats.compressed_input)},
      {"compression_savings_pct", stats.compression_savings_pct},
      {"compression_semantic_score", optional_json(stats.compression_semantic_score)},
      {"adaptive_confidence", optional_json(stats.adaptive_confidence)}};
  return {{{"compression_stats", std::move(fields)}}};
}

}  // namespace

AgentLoopOutput run_agent_loop_streaming(AgentLoopInputs& inputs, StreamEventSender events) {
  // The turn's own events ride on the callbacks the shared course already calls; the caller's
  // callbacks still see every phase and result. Every send is best effort (a consumer that
  // went away misses the event and the turn goes on), so the sends below drop their result.
  auto caller_phase = inputs.on_phase;
  auto caller_result = inputs.on_tool_result;
  auto caller_notice = inputs.on_notice;
  auto caller_stats = inputs.on_compression_stats;
  auto caller_telemetry = inputs.on_vesk_runtime_telemetry;
  inputs.on_vesk_runtime_telemetry = [&, caller_telemetry](const nlohmann::json& telemetry) {
    if (caller_telemetry) caller_telemetry(telemetry);
    // Best effort, as the other events of the turn.
    (void)events.send(stream_events::VeskRuntimeTelemetry{telemetry});
  };
  inputs.on_compression_stats = [&, caller_stats](const AgentLoopResult& stats) {
    if (caller_stats) caller_stats(stats);
    // Stream events are best effort: a consumer that went away misses them; the turn goes on.
    (void)events.send(compression_stats(stats));
  };
  inputs.on_notice = [&, caller_notice](std::string_view phase, std::string_view detail) {
    if (caller_notice) caller_notice(phase, detail);
    if (!events.send(stream_events::PhaseChange{std::string(phase), std::string(detail)})) {
      base::Logger("velmiros_runtime::agent_loop")
          .warn(detail == turn_texts::kContextOverflowNotice
                    ? "Stream consumer disconnected while sending context overflow warning"
                    : "Stream consumer disconnected while sending context trim warning");
    }
  };
  // A heartbeat the consumer cannot take is dropped without a word.
  auto caller_heartbeat = inputs.on_tool_heartbeat;
  inputs.on_tool_heartbeat = [&, caller_heartbeat](std::string_view detail) {
    if (caller_heartbeat) caller_heartbeat(detail);
    // Best effort, as above.
    (void)events.send(stream_events::PhaseChange{"tool_use", std::string(detail)});
  };
  std::uint32_t model_calls = 0;
  inputs.on_phase = [&, caller_phase](const LoopPhase& phase) {
    if (caller_phase) caller_phase(phase);
    if (phase.kind == LoopPhase::Kind::Thinking || phase.kind == LoopPhase::Kind::Streaming) {
      // From the second model call on, the consumer is told which step the turn is at.
      if (++model_calls > 1) {
        // Best effort, as above.
        (void)events.send(stream_events::PhaseChange{
            "iteration", fmt::format("Step {} — thinking…", model_calls)});
      }
    } else if (phase.kind == LoopPhase::Kind::ToolUse) {
      // Best effort, as above: a stream nobody reads does not fail the turn.
      (void)events.send(
          stream_events::PhaseChange{std::string(phase_text(phase.kind)), phase.tool_name});
    }
  };
  inputs.on_tool_result = [&, caller_result](const types::ContentBlock::ToolResult& result) {
    if (caller_result) caller_result(result);
    std::string preview(text::utf8_prefix(result.content, kToolResultPreviewChars));
    // The consumer may have gone: the results still reach the model and the session.
    if (!events.send(stream_events::ToolResultReady{result.tool_use_id, result.tool_name,
                                                    std::move(preview), result.is_error})) {
      base::Logger("velmiros_runtime::agent_loop")
          .warn(
              "Stream consumer disconnected \u2014 continuing tool loop but will not stream "
              "further",
              {{"agent", inputs.manifest.name}});
    }
  };
  const ModelAttempt attempt = [events](const LlmDriver& driver, const CompletionRequest& request) {
    return driver.stream(request, events);
  };
  const bool caller_streaming = std::exchange(inputs.streaming, true);
  auto caller_events = std::exchange(inputs.stream_events, events);
  auto output = drive_agent_turn(inputs, attempt);
  inputs.streaming = caller_streaming;
  inputs.stream_events = std::move(caller_events);
  inputs.on_phase = std::move(caller_phase);
  inputs.on_tool_result = std::move(caller_result);
  inputs.on_notice = std::move(caller_notice);
  inputs.on_compression_stats = std::move(caller_stats);
  inputs.on_vesk_runtime_telemetry = std::move(caller_telemetry);
  inputs.on_tool_heartbeat = std::move(caller_heartbeat);
  // A plan's answer was written by no streamed model call: the stream gets it whole, and the
  // completion no driver sent.
  if (output && output->outcome == AgentLoopOutcome::PlannerCompleted) {
    // Best effort, as above.
    if (!output->silent && !output->response.empty()) {
      (void)events.send(stream_events::TextDelta{output->response});  // as above
    }
    // As above.
    (void)events.send(stream_events::ContentComplete{
        StopReason::EndTurn,
        CompletionUsage{output->total_usage.input_tokens, output->total_usage.output_tokens,
                        output->cache_creation_input_tokens, output->cache_read_input_tokens}});
  }
  return output;
}

}  // namespace velmiros::runtime
