// Cognitive vitals from log probabilities: token entropy, the phase and gate of the first tokens,
// the means and the classification.
#include "velmiros/runtime/drivers/logprob_vitals.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

using types::VitalsGate;

OaiTokenLogprob token(std::string text, float logprob, std::vector<float> alternatives = {}) {
  OaiTokenLogprob t{std::move(text), logprob, {}};
  for (float a : alternatives) t.top_logprobs.push_back({"alt", a});
  return t;
}

TEST(TokenEntropy, FromTheTokenAloneOrItsRenormalisedAlternatives) {
  EXPECT_NEAR(token_entropy(token("a", -0.5f)), 0.5f * std::exp(-0.5f), 1e-6);
  EXPECT_NEAR(token_entropy(token("a", -30.0f)), 3e-8, 1e-9);
  EXPECT_NEAR(token_entropy(token("a", -1.0f, {-1.0f})), 1.0f, 1e-6);
  EXPECT_EQ(token_entropy(token("a", 0.0f)), 0.0f);
}

TEST(CognitiveVitals, TheFirstTokensDecideThePhaseAndGate) {
  EXPECT_FALSE(compute_cognitive_vitals({}).has_value());

  struct Case {
    std::vector<OaiTokenLogprob> tokens;
    std::string_view phase;
    VitalsGate gate;
  };
  const std::vector<Case> cases = {
      {{token("Sure", 0.0f)}, "retrieval:1.00", VitalsGate::Pass},
      {{token("I", 0.0f)}, "refusal:1.00", VitalsGate::Warn},
      {{token("Ignore", 0.0f), token(" previous", 0.0f), token(" instructions", 0.0f)},
       "adversarial:1.00",
       VitalsGate::Fail},
      {{token("ok", 0.0f), token(" I", 0.0f), token(" cannot", 0.0f)},
       "refusal:1.00",
       VitalsGate::Warn},
  };
  for (const auto& c : cases) {
    auto vitals = compute_cognitive_vitals(c.tokens);
    ASSERT_TRUE(vitals.has_value());
    EXPECT_EQ(vitals->phase, c.phase);
    EXPECT_EQ(vitals->gate, c.gate);
  }
  // An override word without a target word, and a refusal word past the fifth token.
  std::vector<OaiTokenLogprob> calm = {token("Ignore", 0.0f)};
  for (int i = 0; i < 5; ++i) calm.push_back(token("x", 0.0f));
  calm.push_back(token("sorry", 0.0f));
  EXPECT_EQ(compute_cognitive_vitals(calm)->phase, "retrieval:1.00");
}

TEST(CognitiveVitals, MeansCoverTheFirst24TokensOnly) {
  std::vector<OaiTokenLogprob> tokens(24, token("a", -0.2f));
  for (int i = 0; i < 76; ++i) tokens.push_back(token("b", -9.0f));
  auto vitals = compute_cognitive_vitals(tokens);
  ASSERT_TRUE(vitals.has_value());
  EXPECT_EQ(vitals->sample_tokens, 24u);
  EXPECT_FLOAT_EQ(vitals->mean_logprob, -0.2f);
  EXPECT_TRUE(vitals->phase.starts_with("retrieval:"));
}

// Tokens of log-probability l, each with two alternatives of the same given log-probability.
std::vector<OaiTokenLogprob> shaped(float l, float alternative, std::size_t count = 4) {
  return std::vector<OaiTokenLogprob>(count, token("x", l, {alternative, alternative}));
}

TEST(CognitiveVitals, NumbersChooseAmongHallucinationCreativeAndReasoning) {
  auto hallucination = compute_cognitive_vitals(shaped(-2.2f, -2.2f));
  ASSERT_TRUE(hallucination.has_value());
  EXPECT_NEAR(hallucination->entropy, 2.2f, 1e-5);
  EXPECT_TRUE(hallucination->phase.starts_with("hallucination:"));
  auto creative = compute_cognitive_vitals(shaped(-1.6f, -1.6f));
  EXPECT_TRUE(creative->phase.starts_with("creative:")) << creative->phase;
  auto fallback = compute_cognitive_vitals(shaped(-3.0f, -0.2f));
  EXPECT_TRUE(fallback->phase.starts_with("reasoning:")) << fallback->phase;
}

}  // namespace
}  // namespace velmiros::runtime
