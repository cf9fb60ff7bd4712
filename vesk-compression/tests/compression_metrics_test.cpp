// Compression figures: reported with compression off, savings and preserved vocabulary, and the
// semantic score of long terms.
#include "vesk/compression/compression_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::compression {
namespace {

// Checks the figures reported for a compressed prompt and the score that says how much of its
// vocabulary survived. The first two tests compare one run's tokens, bytes and savings with fixed
// numbers, once with compression off and once in Balanced mode. The last test calls the scoring
// function directly on short word lists, so its rules are pinned down apart from the compressor.
TEST(CompressionMetrics, OffModeStillReportsFigures) {
  const std::string text(400, 'a');
  const auto m = compress_prompt_text(text, EfficientMode::Off);
  EXPECT_EQ(m.text, text);
  EXPECT_EQ(m.original_tokens, 101u);
  EXPECT_EQ(m.compressed_tokens, 101u);
  EXPECT_EQ(m.tokens_saved, 0u);
  EXPECT_EQ(m.original_bytes, 400u);
  EXPECT_EQ(m.compressed_bytes, 400u);
  EXPECT_EQ(m.savings_pct, 0.0f);
  EXPECT_EQ(m.semantic_preservation_score, 1.0f);
  EXPECT_EQ(m.mode, EfficientMode::Off);
}

TEST(CompressionMetrics, CompressionReportsSavingsAndPreservedVocabulary) {
  const std::string text =
      "I think we should move the weekly report to the new dashboard. The report collects sales "
      "figures from every region and mails a summary to the managers. Right now it takes a long "
      "time to build. The managers would like it earlier on Monday mornings. Nobody objected at "
      "the last meeting. We could also add a chart per region. Please draft a plan for the move "
      "and list what could go wrong.";
  // Without a third argument the score is computed from the two texts. The saving is a share of
  // the original tokens: 97 - 46 = 51, and 51 * 100 / 97 is about 52.6 percent.
  const auto m = compress_prompt_text(text, EfficientMode::Balanced);
  EXPECT_EQ(m.original_tokens, 97u);
  EXPECT_EQ(m.compressed_tokens, 46u);
  EXPECT_EQ(m.tokens_saved, 51u);
  EXPECT_EQ(m.compressed_bytes, m.text.size());
  EXPECT_FLOAT_EQ(m.savings_pct, 51.0f * 100.0f / 97.0f);
  EXPECT_EQ(m.semantic_preservation_score, semantic_preservation_score(text, m.text));
  EXPECT_GT(*m.semantic_preservation_score, 0.0f);
  EXPECT_LT(*m.semantic_preservation_score, 1.0f);

  // A score passed by the caller is reported as given, in place of the computed one.
  EXPECT_EQ(compress_prompt_text(text, EfficientMode::Balanced, 0.25f).semantic_preservation_score,
            0.25f);
}

TEST(CompressionMetrics, SemanticScoreCountsLongTermsWithoutAsciiCase) {
  // One third needs beta-gamma to count as a single term; split at the hyphen, there would be four
  // terms.
  EXPECT_FLOAT_EQ(semantic_preservation_score("Alpha beta-gamma delta_x", "ALPHA"), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(semantic_preservation_score("alpha alpha", "alpha"), 1.0f);
  // No term of four bytes or more: nothing can be lost.
  EXPECT_FLOAT_EQ(semantic_preservation_score("a an the of", ""), 1.0f);
  // If the non-ASCII letters separated words, only "gr" and "e" would remain, both too short to
  // count, and the score would be 1.
  EXPECT_FLOAT_EQ(semantic_preservation_score("größe", "x"), 0.0f);
  // A text kept whole, whatever its terms.
  EXPECT_FLOAT_EQ(semantic_preservation_score("Größe matters, größe", "Größe matters, größe"),
                  1.0f);
}

}  // namespace
}  // namespace vesk::compression
