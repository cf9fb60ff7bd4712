// Cognitive vitals from the token log-probabilities of an OpenAI-compatible reply: how sure the
// model was of its first tokens, how spread its choices were, what kind of answer this looks
// like, and a pass / warn / fail gate.
#pragma once

#include <optional>
#include <span>

#include "velmiros/runtime/drivers/openai_wire.hpp"
#include "velmiros/types/models/cognitive_vitals.hpp"

namespace velmiros::runtime {

// The entropy of one position from the token's log-probability and its alternatives.
float token_entropy(const OaiTokenLogprob& token);

// Vitals over the first 24 tokens; nullopt for an empty list.
std::optional<types::CognitiveVitals> compute_cognitive_vitals(
    std::span<const OaiTokenLogprob> tokens);

}  // namespace velmiros::runtime
