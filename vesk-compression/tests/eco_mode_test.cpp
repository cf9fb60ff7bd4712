// Eco mode: phrases that choose the mode, mode names, the recommendation, a project's policy class
// and the adaptive switch from the environment.
#include "vesk/compression/eco_mode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::compression {
namespace {

// Checks how eco mode is chosen: from a phrase, from a mode name, from the shape of a text, and
// from a project name or an environment value. The functions are called independently and share no
// state, so each test is a table or list of inputs with the expected answer. Unrecognised input
// falls back to Off, to the default class or to a disabled switch.
TEST(EcoMode, PhrasesChooseTheModeInGroupOrder) {
  struct Case {
    std::string_view text;
    EfficientMode mode;
  };
  // Group order beats position in the text: Off phrases win over aggressive ones, and those over
  // balanced ones, wherever they stand. "Adaptive" counts only as the whole text, so a leading
  // blank turns it into Off.
  const Case cases[] = {
      {"please turn off eco for now", EfficientMode::Off},
      {"we are eco offline today", EfficientMode::Off},  // substring "eco off"
      {"Disable compression, then go aggressive", EfficientMode::Off},
      {"balanced or AGGRESSIVE?", EfficientMode::Aggressive},
      {"I want max savings", EfficientMode::Aggressive},
      {"enable eco please", EfficientMode::Balanced},
      {"Adaptive", EfficientMode::Balanced},
      {" adaptive", EfficientMode::Off},
      {"whatever", EfficientMode::Off},
      {"", EfficientMode::Off},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_eco_mode_phrase(c.text), c.mode) << c.text;
}

TEST(EcoMode, ModeNamesAreComparedWholeAfterLowerCasing) {
  EXPECT_EQ(parse_efficient_mode("AGGRESSIVE"), EfficientMode::Aggressive);
  EXPECT_EQ(parse_efficient_mode("Balanced"), EfficientMode::Balanced);
  EXPECT_EQ(parse_efficient_mode("adaptive"), EfficientMode::Balanced);
  // The name is not trimmed, so one trailing blank is enough to make it unknown.
  EXPECT_EQ(parse_efficient_mode("balanced "), EfficientMode::Off);
  EXPECT_EQ(parse_efficient_mode("eco balanced"), EfficientMode::Off);
}

TEST(EcoMode, RecommendationFollowsLengthAndStructure) {
  struct Case {
    std::string text;
    std::string_view reason;
    EfficientMode mode;
    float confidence;
  };
  // Ends up 3015 bytes long (67 copies of 45 bytes), longer than the 2000-byte prose row, so the
  // result shows that structure is judged before length.
  std::string links;
  while (links.size() < 3000) links += "See https://a.example/x and ```code``` here. ";
  // With the estimate of bytes / 4 + 1, 315 bytes make 79 tokens and 316 make 80, the first length
  // worth compressing.
  const Case cases[] = {
      {std::string(315, 'a'), kReasonBelowFloor, EfficientMode::Off, 0.88f},
      {std::string(316, 'a'), kReasonGeneral, EfficientMode::Balanced, 0.62f},
      {std::string(1679, 'a'), kReasonGeneral, EfficientMode::Balanced, 0.62f},
      {std::string(2000, 'a'), kReasonLongProse, EfficientMode::Aggressive, 0.58f},
      {links, kReasonStructured, EfficientMode::Balanced, 0.72f},
  };
  for (const auto& c : cases) {
    const auto r = recommend_compression_mode(c.text);
    ASSERT_EQ(r.reason_codes.size(), 1u);
    EXPECT_EQ(r.reason_codes[0], c.reason) << c.text.size();
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_FLOAT_EQ(r.confidence, c.confidence);
  }
}

TEST(EcoMode, PolicyClassOfAProjectName) {
  EXPECT_EQ(compression_policy_class("Customer-Portal"), "quality_preserve");
  // Contains "ci" as well, yet the quality class wins over the cost class.
  EXPECT_EQ(compression_policy_class("prod-ci"), "quality_preserve");
  EXPECT_EQ(compression_policy_class("musician"), "cost_sensitive");  // "ci" inside a word
  EXPECT_EQ(compression_policy_class("nightly-CRON"), "cost_sensitive");
  EXPECT_EQ(compression_policy_class("garden"), "default");
}

velmiros::base::EnvMap env_with(std::string value) {
  return velmiros::base::EnvMap(
      velmiros::base::EnvMap::Values{{"VESK_ADAPTIVE_COMPRESSION", std::move(value)}});
}

TEST(EcoMode, AdaptiveSwitchIsReadFromTheGivenEnvironment) {
  EXPECT_FALSE(adaptive_compression_enabled(velmiros::base::EnvMap{}));
  // Blanks around the value and its case do not matter, but the word itself must match.
  EXPECT_TRUE(adaptive_compression_enabled(env_with(" On ")));
  EXPECT_FALSE(adaptive_compression_enabled(env_with("enabled")));
  EXPECT_FALSE(adaptive_compression_enabled(env_with("on\xff")));
}

}  // namespace
}  // namespace vesk::compression
