// The figures of one compression: savings, time and the vocabulary kept.
#include "vesk/compression/compression_metrics.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/word_parts.hpp"

namespace vesk::compression {
namespace {

// Compresses one text, times the work and measures how much of the input's vocabulary survives.
// compress_prompt_text runs prompt_compressor, scores the result with semantic_preservation_score
// unless the caller brings a score, and derives the savings from the two token counts. The score
// compares sets of lower-cased words of at least four bytes, so repeats, word order and short
// words do not affect it.
std::unordered_set<std::string> content_terms(std::string_view text) {
  std::unordered_set<std::string> terms;
  for (std::size_t at = 0; at != std::string_view::npos;) {
    const auto part =
        velmiros::text::trim_white_space(velmiros::text::next_part_at_non_word(text, at));
    if (part.size() >= 4) terms.insert(velmiros::text::to_ascii_lower(part));
  }
  return terms;
}

}  // namespace

float semantic_preservation_score(std::string_view input, std::string_view output) {
  // A text kept whole keeps every term of its own (most messages are below the compression
  // floor and come back as they went in).
  if (output == input) return 1.0f;
  const auto input_terms = content_terms(input);
  // An input with no word long enough to compare has nothing to lose; returning here also keeps
  // the division below away from zero.
  if (input_terms.empty()) return 1.0f;
  const auto output_terms = content_terms(output);
  const auto kept =
      std::ranges::count_if(input_terms, [&](const auto& t) { return output_terms.contains(t); });
  // With 10 distinct input terms of which 7 are still in the output, the score is 0.7. Terms found
  // only in the output are not counted.
  return std::min(1.0f, static_cast<float>(kept) / static_cast<float>(input_terms.size()));
}

CompressionMetrics compress_prompt_text(std::string_view text, EfficientMode mode,
                                        std::optional<float> score_override) {
  const auto start = std::chrono::steady_clock::now();
  CompressedPrompt compressed = prompt_compressor(text, mode);
  const float score =
      score_override ? *score_override : semantic_preservation_score(text, compressed.text);
  // The clock stops after the scoring, so elapsed_ms covers the score as well as the compression.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  CompressionMetrics metrics;
  metrics.original_tokens = compressed.original_tokens;
  metrics.compressed_tokens = compressed.compressed_tokens;
  metrics.semantic_preservation_score = score;
  metrics.original_bytes = text.size();
  metrics.compressed_bytes = compressed.text.size();
  // The counts are unsigned, so the comparison keeps a longer result from wrapping to a huge
  // saving.
  metrics.tokens_saved = compressed.original_tokens > compressed.compressed_tokens
                             ? compressed.original_tokens - compressed.compressed_tokens
                             : 0;
  metrics.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // 1000 tokens brought down to 600 give 400 saved and 40 percent.
  metrics.savings_pct = metrics.original_tokens == 0
                            ? 0.0f
                            : static_cast<float>(metrics.tokens_saved) * 100.0f /
                                  static_cast<float>(metrics.original_tokens);
  metrics.mode = mode;
  // The move comes last because compressed_bytes is read from the same string above.
  metrics.text = std::move(compressed.text);
  return metrics;
}

}  // namespace vesk::compression
