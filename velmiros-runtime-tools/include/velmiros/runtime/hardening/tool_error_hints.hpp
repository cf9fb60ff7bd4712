// What the model is told after a batch of tool calls with failures: that it must not invent
// results from them, one concrete recovery hint where the failure is recognised, a note about
// missing parameters, and, when the same failures come back in the next batch, the notice that
// it should stop and change its method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/types/messages/content_block.hpp"

namespace velmiros::runtime {

// The failures of the last batch that had any, kept across the batches of one turn.
struct RepeatedToolErrorState {
  std::optional<std::string> last_signature;
  std::uint32_t repeat_count = 0;
};

// The text appended to a batch's tool-results message, or nothing. `blocks` are that message's
// content blocks; `denied` counts the failing results that the approval gate refused.
std::optional<std::string> tool_error_recovery_hints(RepeatedToolErrorState& state,
                                                     const std::vector<types::ContentBlock>& blocks,
                                                     std::size_t denied);

// True when a tool result reports a VESK adapter that is not registered.
bool adapter_registration_error(std::string_view text);

}  // namespace velmiros::runtime
