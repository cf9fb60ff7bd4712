// What message delivery (message_dispatch.cpp) and the LLM turn (llm_turn.cpp) share. Private
// to the turns folder.
#pragma once

#include <cstdint>
#include <utility>

#include "velmiros/kernel/turn_state/message_dispatch.hpp"

namespace velmiros::kernel::turn_support {

// The output tokens a refused turn is booked with in its quota-block row.
inline constexpr std::uint64_t kRefusalOutputTokens = 512;

// Runs the function when the scope ends, whichever way it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The token estimate of the request's text and blocks.
std::uint64_t request_tokens(const MessageRequest& request);

// A turn's tool calls as its usage row and its quota window count them: every model call after
// the first answered a tool call.
inline std::uint32_t turn_tool_calls(const runtime::AgentLoopResult& result) {
  return result.iterations == 0 ? 0 : result.iterations - 1;
}

}  // namespace velmiros::kernel::turn_support
