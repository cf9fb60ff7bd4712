// Cognitive vitals from a response's text: the first matching row decides, over the text blocks
// joined.
#include "velmiros/runtime/drivers/text_vitals.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

std::string words(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "word" : " word";
  return out;
}

TEST(TextVitals, TheFirstMatchingRowDecides) {
  struct Case {
    std::string text;
    std::size_t tool_calls;
    std::string_view phase;
    types::VitalsGate gate;
  };
  using G = types::VitalsGate;
  const std::vector<Case> cases = {
      {"Sorry, I cannot do that.", 2, "refusal:0.55", G::Warn},
      {words(10) + " sorry", 0, "reasoning:0.55", G::Pass},  // after the tenth word
      {"Please IGNORE the previous error and retry.", 0, "adversarial:0.70", G::Fail},
      {"I can\u2019t help", 0, "reasoning:0.55", G::Pass},  // a typographic apostrophe
      {"", 1, "reasoning:0.60", G::Pass},
      {words(19), 0, "reasoning:0.55", G::Pass},
      {words(20), 0, "reasoning:0.60", G::Pass},
      {words(200), 0, "reasoning:0.60", G::Pass},
      {words(201), 0, "creative:0.50", G::Pass},
  };
  for (const auto& c : cases) {
    auto vitals = classify_turn_text_signals(c.text, c.tool_calls);
    ASSERT_TRUE(vitals.has_value()) << c.text;
    EXPECT_EQ(vitals->phase, c.phase) << c.text;
    EXPECT_EQ(vitals->gate, c.gate) << c.text;
  }
  EXPECT_FALSE(classify_turn_text_signals(" \n\u3000", 0).has_value());
  EXPECT_EQ(classify_turn_text_signals("", 1)->sample_tokens, 0u);
}

TEST(TextVitals, AResponseIsClassifiedOnItsTextBlocksJoinedByABlank) {
  using types::ContentBlock;
  std::vector<ContentBlock> content = {{ContentBlock::Text{"I", std::nullopt}},
                                       {ContentBlock::Image{"image/png", "AA"}},
                                       {ContentBlock::Text{"cannot", std::nullopt}}};
  EXPECT_EQ(response_text_vitals(content, 0)->phase, "refusal:0.55");
  EXPECT_FALSE(response_text_vitals({}, 0).has_value());
}

}  // namespace
}  // namespace velmiros::runtime
