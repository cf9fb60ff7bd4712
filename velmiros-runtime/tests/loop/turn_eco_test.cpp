// A turn's eco figures: the adaptive score from the semantic score, and the counterfactual of the
// modes that matter.
#include "velmiros/runtime/loop/turn_eco.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

using vesk::compression::EfficientMode;

// With the cache capability at "none", a case that wants the cache to count must set it itself, as
// the cached one below does.
types::AdaptiveEcoTurnSnapshot snapshot(std::string effective, std::string recommended) {
  types::AdaptiveEcoTurnSnapshot s;
  s.effective_mode = std::move(effective);
  s.recommended_mode = std::move(recommended);
  s.cache_capability = "none";
  return s;
}

TEST(TurnEco, AdaptiveScoreStartsFromTheSemanticScoreAndIsAdjusted) {
  auto plain = snapshot("balanced", "balanced");
  // Without a semantic score the result is 0.88 times the one for a score of 1.5: 0.58 x 0.88 =
  // 0.5104.
  EXPECT_NEAR(adaptive_eco_score(plain, std::nullopt), 0.5104f, 1e-5);
  EXPECT_NEAR(adaptive_eco_score(plain, 1.5f), 0.58f, 1e-5);
  auto troubled = snapshot("balanced", "aggressive");
  troubled.circuit_breaker_tripped = true;
  troubled.hysteresis_blocked = true;
  troubled.shadow_only = true;
  // A low score, differing modes and three raised flags end at exactly zero, not at a negative
  // score.
  EXPECT_FLOAT_EQ(adaptive_eco_score(troubled, 0.1f), 0.0f);
  auto cached = snapshot("off", "off");
  cached.cache_capability = "explicit_prompt_cache";
  EXPECT_NEAR(adaptive_eco_score(cached, 1.0f), 0.66f, 1e-5);
}

TEST(TurnEco, CounterfactualComparesTheModesThatMatter) {
  const std::string message =
      "I think we should move the weekly report to the new dashboard. The report collects sales "
      "figures from every region and mails a summary to the managers. Right now it takes a long "
      "time to build. Please draft a plan for the move and list what could go wrong.";
  const auto off = vesk::compression::compress_prompt_text(message, EfficientMode::Off);
  // With compression off and no snapshot there is nothing to compare, so no counterfactual is
  // made.
  EXPECT_FALSE(compute_eco_counterfactual(message, EfficientMode::Off, off, 0, std::nullopt));

  // The modes agree despite the capital letter. No recommendation is reported although the applied
  // mode is off, so the snapshot's own two modes are what count here.
  auto agreed = compute_eco_counterfactual(message, EfficientMode::Off, off, 0,
                                           snapshot("Balanced", "balanced"));
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->applied_mode, "off");
  EXPECT_FALSE(agreed->recommended_mode);
  EXPECT_FALSE(agreed->balanced_compressed_tokens_est);

  const auto aggressive =
      vesk::compression::compress_prompt_text(message, EfficientMode::Aggressive);
  auto alone =
      compute_eco_counterfactual(message, EfficientMode::Aggressive, aggressive, 30, std::nullopt);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->applied_mode, "aggressive");
  // The percentage is the 30 passed in, not one worked out from the token counts; the saved tokens
  // do come from the compression result.
  EXPECT_EQ(alone->vs_off_savings_pct, 30);
  EXPECT_EQ(alone->vs_off_tokens_saved, aggressive.original_tokens - aggressive.compressed_tokens);
  ASSERT_TRUE(alone->balanced_compressed_tokens_est);
  EXPECT_FALSE(alone->recommended_mode);

  // A recommended mode that saves less than the applied one gives a negative delta.
  auto differ = compute_eco_counterfactual(message, EfficientMode::Aggressive, aggressive, 30,
                                           snapshot("aggressive", "off"));
  ASSERT_TRUE(differ);
  EXPECT_EQ(differ->recommended_mode, "off");
  // Recommending "off" saves 0 tokens, so the delta is 0 minus what the applied mode saved. The
  // cast comes before the minus so that the negation is done on a signed value.
  EXPECT_EQ(differ->tokens_saved_delta_recommended_minus_applied,
            -static_cast<std::int64_t>(differ->vs_off_tokens_saved));
  EXPECT_TRUE(differ->balanced_compressed_tokens_est);
}

}  // namespace
}  // namespace velmiros::runtime
