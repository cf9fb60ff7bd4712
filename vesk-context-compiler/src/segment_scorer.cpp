// The built-in heuristic segment scorer: recency, importance and shared words.
#include "vesk/context_compiler/segment_scorer.hpp"

#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/word_parts.hpp"

namespace vesk::context_compiler {
namespace {

// Words of three bytes or more, split at everything but letters, digits, "_" and "-", each once.
std::vector<std::string> terms_of(std::string_view text) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> terms;
  for (std::size_t at = 0; at != std::string_view::npos;) {
    const auto part = velmiros::text::next_part_at_non_word(text, at);
    if (part.size() < 3) continue;
    auto term = velmiros::text::to_ascii_lower(part);
    if (seen.insert(term).second) terms.push_back(std::move(term));
  }
  return terms;
}

// The terms of the prompt a compilation scores every segment against: those this thread made
// last, while the prompt is the same text (a prompt of up to 4 KiB is kept for it; a longer
// one's terms are made into `fresh` each time).
const std::vector<std::string>& prompt_terms_of(std::string_view prompt,
                                                std::vector<std::string>& fresh) {
  constexpr std::size_t kKeptPromptBytes = 4096;
  if (prompt.size() > kKeptPromptBytes) {
    fresh = terms_of(prompt);
    return fresh;
  }
  thread_local std::string last_prompt;
  thread_local std::vector<std::string> last_terms;
  thread_local bool made = false;
  if (made && last_prompt == prompt) return last_terms;
  made = false;
  last_terms = terms_of(prompt);
  last_prompt.assign(prompt);
  made = true;
  return last_terms;
}

// How many of `terms` (each once) are words of `text`. For a few terms (a chat message's) the
// text's words are compared with them as they are met, without a set of all of them: a turn
// scores every segment of its history.
std::size_t shared_terms(const std::vector<std::string>& terms, std::string_view text) {
  constexpr std::size_t kFewTerms = 8;
  if (terms.size() > kFewTerms) {
    std::unordered_set<std::string> words;
    for (std::size_t at = 0; at != std::string_view::npos;) {
      const auto part = velmiros::text::next_part_at_non_word(text, at);
      if (part.size() >= 3) words.insert(velmiros::text::to_ascii_lower(part));
    }
    std::size_t shared = 0;
    for (const auto& term : terms) shared += words.contains(term) ? 1 : 0;
    return shared;
  }
  std::array<bool, kFewTerms> found{};
  std::size_t shared = 0;
  for (std::size_t at = 0; at != std::string_view::npos;) {
    const auto part = velmiros::text::next_part_at_non_word(text, at);
    if (part.size() < 3) continue;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      // The terms are lower case already.
      if (found[i] || !velmiros::text::iequals_ascii(part, terms[i])) continue;
      found[i] = true;
      if (++shared == terms.size()) return shared;
      break;
    }
  }
  return shared;
}

// `base` to the power `turns_ago`, as std::pow gives it. A turn scores every segment of its
// history with the same base, and their turns_ago are mostly a few dozen small numbers: this
// thread keeps the powers it made of the last base (told apart by its bits, as -0 and NaN are
// bases of their own).
float recency_factor(float base, std::uint32_t turns_ago) {
  auto made_now = [&] {
    return static_cast<float>(std::pow(base, static_cast<double>(turns_ago)));
  };
  constexpr std::size_t kKeptTurns = 64;
  if (turns_ago >= kKeptTurns) return made_now();
  thread_local std::uint32_t kept_base = 0;
  thread_local std::array<float, kKeptTurns> kept{};
  thread_local std::bitset<kKeptTurns> made;
  if (const auto bits = std::bit_cast<std::uint32_t>(base); bits != kept_base) {
    kept_base = bits;
    made.reset();
  }
  if (!made.test(turns_ago)) {
    kept[turns_ago] = made_now();
    made.set(turns_ago);
  }
  return kept[turns_ago];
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
      segment.turns_ago == kNotATurn ? 1.0f : recency_factor(recency_base_, segment.turns_ago);
  const float signal_factor = signal != nullptr && signal->confidence < 0.5f ? 0.85f : 1.0f;
  const float base =
      recency * segment.importance * weight_class_factor(segment.weight_class) * signal_factor;

  std::vector<std::string> long_prompt_terms;
  const auto& prompt_terms = prompt_terms_of(user_prompt, long_prompt_terms);
  if (prompt_terms.empty()) return base;
  const std::size_t shared = shared_terms(prompt_terms, segment.text);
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
