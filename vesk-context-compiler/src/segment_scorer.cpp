#include "vesk/context_compiler/segment_scorer.hpp"

#include <cmath>
#include <string>
#include <unordered_set>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace vesk::context_compiler {
namespace {

// Words of three bytes or more, split at everything but letters, digits, "_" and "-".
std::unordered_set<std::string> terms_of(std::string_view text) {
  std::unordered_set<std::string> terms;
  for (auto part : velmiros::text::split_at_non_word(text)) {
    if (part.size() >= 3) terms.insert(velmiros::text::to_ascii_lower(part));
  }
  return terms;
}

}  // namespace

float weight_class_factor(std::uint8_t weight_class) {
  switch (weight_class) {
    case 1:
      return 0.5f;
    case 2:
      return 0.85f;
    default:
      return 1.0f;
  }
}

float HeuristicScorer::score(const ContextSegment& segment, std::string_view user_prompt,
                             const ScoringSignal* signal) const {
  if (segment.kind == SegmentKind::SystemPrompt || segment.kind == SegmentKind::UserPrompt) {
    return kNeverDrop;
  }
  const float recency =
      segment.turns_ago == kNotATurn
          ? 1.0f
          : static_cast<float>(std::pow(recency_base_, static_cast<double>(segment.turns_ago)));
  const float signal_factor = signal != nullptr && signal->confidence < 0.5f ? 0.85f : 1.0f;
  const float base =
      recency * segment.importance * weight_class_factor(segment.weight_class) * signal_factor;

  const auto prompt_terms = terms_of(user_prompt);
  if (prompt_terms.empty()) return base;
  const auto segment_terms = terms_of(segment.text);
  std::size_t shared = 0;
  for (const auto& term : prompt_terms) shared += segment_terms.contains(term) ? 1 : 0;
  const float overlap = static_cast<float>(shared) / static_cast<float>(prompt_terms.size());

  float bonus = 0.0f;
  if (segment.kind == SegmentKind::ToolResult && segment.tool_name) {
    const std::string prompt = velmiros::text::to_ascii_lower(user_prompt);
    if (prompt.find(velmiros::text::to_ascii_lower(*segment.tool_name)) != std::string::npos) {
      bonus = 0.5f;
    }
  }
  return overlap * overlap_weight_ + base + bonus;
}

}  // namespace vesk::context_compiler
