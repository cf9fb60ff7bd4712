// Rating prompt segments for relevance to the current user prompt. The built-in heuristic
// scorer weighs recency, the producer's importance and the words a segment shares with the
// prompt; the single-precision maximum means that a segment must never be dropped.
#pragma once

#include <limits>
#include <string_view>

#include "vesk/context_compiler/context_segment.hpp"

namespace vesk::context_compiler {

inline constexpr float kNeverDrop = std::numeric_limits<float>::max();

// An outside opinion on the turn; a low confidence damps every score a little.
struct ScoringSignal {
  float confidence = 1.0f;
};

class SegmentScorer {
 public:
  virtual ~SegmentScorer() = default;
  virtual float score(const ContextSegment& segment, std::string_view user_prompt,
                      const ScoringSignal* signal) const = 0;
};

class HeuristicScorer final : public SegmentScorer {
 public:
  HeuristicScorer(float overlap_weight, float recency_base)
      : overlap_weight_(overlap_weight), recency_base_(recency_base) {}

  float score(const ContextSegment& segment, std::string_view user_prompt,
              const ScoringSignal* signal) const override;

 private:
  float overlap_weight_;
  float recency_base_;
};

// The scoring weight of a segment's weight class: 0 and 3 count fully, 1 half, 2 0.85.
float weight_class_factor(std::uint8_t weight_class);

}  // namespace vesk::context_compiler
