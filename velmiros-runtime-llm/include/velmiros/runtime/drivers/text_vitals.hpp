// Cognitive vitals from a reply's text alone, for answers that came without token
// log-probabilities: refusals, instruction-override attempts and the length of the answer
// decide the phase, trust and gate.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/models/cognitive_vitals.hpp"

namespace velmiros::runtime {

// Nothing for an empty (or white-space) text without tool calls.
std::optional<types::CognitiveVitals> classify_turn_text_signals(std::string_view text,
                                                                 std::size_t tool_calls);

// The classification of a response: the texts of its text blocks joined by one blank.
std::optional<types::CognitiveVitals> response_text_vitals(
    std::span<const types::ContentBlock> content, std::size_t tool_calls);

}  // namespace velmiros::runtime
