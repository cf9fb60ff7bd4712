// The semantic tagger: corrections, preferences, tone, tools and topics on the example texts
// that show each rule's edges.
#include "vesk/tagger/semantic_tagger.hpp"

#include <gtest/gtest.h>

namespace vesk::tagger {
namespace {

// Pins the tagger's observable results by turning tags into plain strings and comparing them with
// expected ones. The first tests call single detectors on short texts, and the last runs a whole
// exchange through tag_correction, which combines them. An empty optional is shown as "(none)", so
// a missing tag can sit in the same table as real ones. The tests share no state and can run in
// any order.
std::string shown(const std::optional<SemanticTag>& tag) {
  return tag ? tag_text(*tag) : std::string("(none)");
}

// A cue needs something usable after it: "Stop" and "DON'T" alone give no tag, and neither does
// "Don't do that.", while "Don't use bullet points." yields avoid_bullets despite its full stop.
TEST(CorrectionTest, CuesPatternsAndClassificationDecideTheTag) {
  const struct {
    std::string_view text;
    std::string_view tag;
  } cases[] = {
      {"Please stop using emojis", "correction:using"},
      {"You keep adding emojis to every answer", "correction:avoid_emojis"},
      {"Don't use bullet points.", "correction:avoid_bullets"},
      {"I told you not to add caveats!", "behavior:adding_caveats"},
      {"you keep overexplaining", "behavior:overexplaining"},
      {"I don't want you to use tables", "correction:use_tables"},
      {"Please stop over-explaining", "(none)"},
      {"Don\u2019t use emojis", "(none)"},
      {"Stop", "(none)"},
      {"DON'T", "(none)"},
      {"I said so", "(none)"},
      {"Don't do that.", "(none)"},
      {"I told you not to go.", "(none)"},
      {"I told you not to do that", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(tag_tone_phrases(c.text)), c.tag) << c.text;
}

TEST(PreferenceTest, RowsAreFoundInTableOrder) {
  const auto names = [](std::string_view text) {
    std::string out;
    // Each value is followed by a blank, so expected strings must end in one too.
    for (const auto& tag : detect_preferences(text)) out += tag.value + " ";
    return out;
  };
  EXPECT_EQ(names("tl;dr please, and give me an example"), "brevity examples ");
  // One phrase can satisfy two rows, here brevity and directness.
  EXPECT_EQ(names("just get to the point"), "brevity directness ");
  EXPECT_FALSE(detect_brevity("tell me everything"));
}

TEST(ToneTest, CasualAndPlainTextsFallOnEitherSideAndPunctuationAloneHasNoTone) {
  // The score is dereferenced unchecked, so the text must produce one.
  EXPECT_NEAR(*formality_score("hey yeah gonna do it lol"), 0.33f, 0.01f);
  EXPECT_EQ(shown(detect_tone("hey yeah gonna do it lol")), "tone:informal");
  EXPECT_NEAR(*formality_score("The report is ready."), 0.66f, 0.01f);
  EXPECT_EQ(shown(detect_tone("The report is ready.")), "tone:formal");
  EXPECT_EQ(shown(detect_tone("?!...")), "(none)");
}

TEST(ToolTagTest, FamiliesAndSlugsWithTheirConfidences) {
  // Seven names give six tags: the blank one is dropped, while bash and shell both become bash and
  // are both kept.
  const auto tags = tag_tools(
      {"Web_Search", " ", "my-Custom Tool!!", "read_file", "write_file", "bash", "shell"});
  std::string out;
  // The confidence text is cut, not rounded: 0.850000 becomes 0.85.
  for (const auto& tag : tags)
    out += tag.value + "@" + std::to_string(tag.confidence).substr(0, 4) + " ";
  EXPECT_EQ(out,
            "search_web@0.85 my_custom_tool@0.50 read_file@0.50 file_write@0.85 bash@0.85 "
            "bash@0.85 ");
  // Asked for singly, a blank name still gets a tag.
  EXPECT_EQ(tag_tool_name("  ").value, "unknown");
}

TEST(TopicTagTest, WholeWordsBeatPartsAndPhrasesNeedTheirBlanks) {
  // A result of 0 means the topic was not tagged.
  const auto confidence_of = [](std::string_view text, std::string_view topic) {
    for (const auto& tag : tag_topics(text)) {
      if (tag.value == topic) return tag.confidence;
    }
    return 0.0f;
  };
  EXPECT_FLOAT_EQ(confidence_of("A Graph of things", "graph"), 0.85f);
  EXPECT_FLOAT_EQ(confidence_of("graphs everywhere", "graph"), 0.7f);
  EXPECT_FLOAT_EQ(confidence_of("the borrow checker says no", "rust"), 0.85f);
  EXPECT_FLOAT_EQ(confidence_of("borrowchecker", "rust"), 0.0f);
  EXPECT_TRUE(tag_topics("").empty());
}

}  // namespace
}  // namespace vesk::tagger

namespace vesk::tagger {
namespace {

// Confidences are left out, so the exchange test checks only names and order.
std::vector<std::string> texts(const std::vector<SemanticTag>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) out.push_back(tag_text(tag));
  return out;
}

// The whole exchange: topics of both texts, the user's preferences, the tone, each side's
// correction, then the tools, every namespace and value once.
TEST(ExchangeTagTest, EveryDetectorInOrderAndEachTagOnce) {
  struct Case {
    std::string user;
    std::optional<std::string> assistant;
    std::vector<std::string> tools;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"don't use bullet points",
       std::string("don't use bullet points"),
       {},
       {"correction:avoid_bullets"}},
      {"tl;dr please",
       std::string("you keep adding caveats"),
       {"bash", "shell", "read_file"},
       {"preference:brevity", "tone:formal", "behavior:adding_caveats", "tool:bash",
        "tool:read_file"}},
      {"", std::string("The report is ready."), {}, {"tone:formal"}},
  };
  for (const auto& c : cases) {
    // Unlike tag_tools, this merges repeats: bash and shell leave one tool:bash, and the same
    // complaint from both sides leaves one correction.
    auto got = texts(tag_correction(c.user, c.assistant, c.tools));
    EXPECT_EQ(got, c.expected) << c.user;
  }
}

}  // namespace
}  // namespace vesk::tagger
