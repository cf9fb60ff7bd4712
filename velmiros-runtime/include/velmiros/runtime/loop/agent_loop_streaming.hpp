// The streaming agent turn: the same turn as run_agent_loop, whose model answers arrive as
// events (text, thinking and tool-call deltas, sent by the driver) and which adds its own
// events: phase changes, one preview per executed tool call, and the replies it writes itself.
#pragma once

#include <cstddef>

#include "velmiros/runtime/llm/stream_event.hpp"
#include "velmiros/runtime/loop/agent_loop.hpp"

namespace velmiros::runtime {

// The longest tool-result preview of a ToolResultReady event, in characters.
inline constexpr std::size_t kToolResultPreviewChars = 300;

// Runs one turn to one of its exits, sending its events through `events`; a consumer that
// has gone never stops the turn. Blocks the calling thread.
AgentLoopOutput run_agent_loop_streaming(AgentLoopInputs& inputs, StreamEventSender events);

}  // namespace velmiros::runtime
