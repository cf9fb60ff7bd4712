// The streaming turn: the shared turn course with the driver's streaming call and the turn's
// own events.
#include "velmiros/runtime/agent_loop_streaming.hpp"

#include <fmt/format.h>

#include "velmiros/base/log.hpp"
#include "velmiros/runtime/agent_turn.hpp"
#include "velmiros/runtime/str_utils.hpp"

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

}  // namespace

AgentLoopOutput run_agent_loop_streaming(AgentLoopInputs& inputs, StreamEventSender events) {
  // The turn's own events ride on the callbacks the shared course already calls; the caller's
  // callbacks still see every phase and result.
  auto caller_phase = inputs.on_phase;
  auto caller_result = inputs.on_tool_result;
  auto caller_notice = inputs.on_notice;
  inputs.on_notice = [&, caller_notice](std::string_view phase, std::string_view detail) {
    if (caller_notice) caller_notice(phase, detail);
    if (!events.send(stream_events::PhaseChange{std::string(phase), std::string(detail)})) {
      base::Logger("velmiros_runtime::agent_loop")
          .warn("Stream consumer disconnected while sending context warning");
    }
  };
  std::uint32_t model_calls = 0;
  inputs.on_phase = [&, caller_phase](const LoopPhase& phase) {
    if (caller_phase) caller_phase(phase);
    if (phase.kind == LoopPhase::Kind::Thinking) {
      // From the second model call on, the consumer is told which step the turn is at.
      if (++model_calls > 1) {
        (void)events.send(stream_events::PhaseChange{
            "iteration", fmt::format("Step {} — thinking…", model_calls)});
      }
    } else if (phase.kind == LoopPhase::Kind::ToolUse) {
      (void)events.send(
          stream_events::PhaseChange{std::string(phase_text(phase.kind)), phase.tool_name});
    }
  };
  inputs.on_tool_result = [&, caller_result](const types::ContentBlock::ToolResult& result) {
    if (caller_result) caller_result(result);
    std::string preview = result.content;
    if (preview.size() > kToolResultPreviewBytes) {
      preview.resize(floor_char_boundary(preview, kToolResultPreviewBytes));
    }
    (void)events.send(stream_events::ToolResultReady{result.tool_use_id, result.tool_name,
                                                     std::move(preview), result.is_error});
  };
  const ModelAttempt attempt = [events](const LlmDriver& driver, CompletionRequest request) {
    return driver.stream(std::move(request), events);
  };
  auto output = drive_agent_turn(inputs, attempt);
  inputs.on_phase = std::move(caller_phase);
  inputs.on_tool_result = std::move(caller_result);
  inputs.on_notice = std::move(caller_notice);
  // Replies the turn wrote itself never came from the model's stream.
  if (output && !output->response.empty() &&
      (output->outcome == AgentLoopOutcome::MaxIterations ||
       output->outcome == AgentLoopOutcome::BlockedByLoopGuard)) {
    (void)events.send(stream_events::TextDelta{output->response});
  }
  return output;
}

}  // namespace velmiros::runtime
