// Keeping tool output proportional to the model's context window: each tool result is cut to
// 30 % of the window as it comes back, the oldest results are shrunk when all of them together
// pass 75 %, and a round's results can be summed up in a short delta block. Sizes are UTF-8
// bytes (the notes call them "chars"); every cut lands on a character boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::runtime {

struct ContextBudget {
  std::uint64_t context_window_tokens = 200'000;
  double tool_chars_per_token = 2.0;
  double general_chars_per_token = 4.0;

  // The share `fraction` of the window in tool-result bytes, saturating at both ends.
  std::uint64_t tool_chars(double fraction) const;
  // The cap of the session delta block: a sixth of one result's budget, at least 2,048 bytes
  // and at most half the window.
  std::uint64_t session_delta_cap() const;
};

// Log target of the headroom event.
inline constexpr std::string_view kContextBudgetLogTarget = "velmiros_runtime::context_budget";

// The result, cut at the last line break shortly before 30 % of the window, with a note.
std::string tool_result_budget(std::string_view text, const ContextBudget& budget);

// The text cut to about `max_bytes` with a note; unchanged when it fits.
std::string compact_tool_result_text(std::string_view text, std::uint64_t max_bytes);

// Shrinks tool results, oldest first, until all of them together fit 75 % of the window;
// returns the number of compactions made.
std::size_t compact_tool_results_to_headroom(std::vector<types::Message>& messages,
                                             const ContextBudget& budget);

// The switch VELMIROS_SESSION_TURN_DELTA.
bool session_turn_delta_enabled(const EnvLookup& env = process_env());

// When the switch is on, appends one text block listing the round's tool results with the
// first line of each.
void session_turn_delta_block(std::vector<types::ContentBlock>& blocks,
                              const std::optional<ContextBudget>& budget,
                              const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
