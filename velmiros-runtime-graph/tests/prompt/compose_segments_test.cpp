// Conversation history as prompt segments: ages, recent and older turns, blocks and the request.
#include "velmiros/runtime/prompt/compose_segments.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;
using vesk::context_compiler::SegmentKind;

// An age counts the messages that come after a turn, so the oldest of five has age 4. These cases
// fix the line between older and recent turns: age 4 is already an older turn, while ages 3 to 0
// are recent.
TEST(ComposeSegments, AgesAndRecentTurns) {
  std::vector<PromptSegment> segments;
  segments_from_history({}, "", segments);
  EXPECT_TRUE(segments.empty());

  std::vector<Message> history;
  // Even numbers are the assistant's, so t4, the last message, is an assistant turn and no user
  // message ends the history yet.
  for (int i = 0; i < 5; ++i) {
    history.push_back({i % 2 == 0 ? Role::assistant : Role::user, "t" + std::to_string(i)});
  }
  segments_from_history(history, "", segments);
  ASSERT_EQ(segments.size(), 5u);
  EXPECT_EQ(segments[0].kind, SegmentKind::OlderTurn);
  EXPECT_EQ(segments[0].turns_ago, 4u);
  EXPECT_FLOAT_EQ(segments[0].importance, 0.7f);
  for (std::uint32_t i = 1; i < 5; ++i) {
    EXPECT_EQ(segments[i].kind, SegmentKind::RecentTurn);
    EXPECT_EQ(segments[i].turns_ago, 4 - i);
  }

  // The function adds to the vector it is given, so the five earlier segments must go before the
  // count of six means anything.
  segments.clear();
  // Six messages and a request still give six segments: the trailing user message gets none of its
  // own, and the request text stands in its place with importance 2.
  history.push_back({Role::user, "trailing"});
  segments_from_history(history, "the request", segments);
  ASSERT_EQ(segments.size(), 6u);
  EXPECT_EQ(segments.front().turns_ago, 4u);  // ages count from the message before it
  EXPECT_EQ(segments.back().kind, SegmentKind::UserPrompt);
  EXPECT_EQ(segments.back().text, "the request");
  EXPECT_FLOAT_EQ(segments.back().importance, 2.0f);
}

TEST(ComposeSegments, BlocksBecomeTheirOwnSegments) {
  // Neighbouring texts a and b join with a blank line, but the image between b and c ends that
  // run. White space alone is dropped as a block, yet kept when it is the message's plain text.
  std::vector<Message> history{
      Message{Role::user,
              std::vector<ContentBlock>{{ContentBlock::Text{"a", {}}},
                                        {ContentBlock::Text{"b", {}}},
                                        {ContentBlock::Image{"image/png", ""}},
                                        {ContentBlock::Text{"c", {}}},
                                        {ContentBlock::Thinking{"mull"}},
                                        {ContentBlock::ToolUse{"1", "", {{"q", 1}}, {}}},
                                        {ContentBlock::ToolResult{"1", "", "found", false}}}},
      Message{Role::assistant, std::vector<ContentBlock>{{ContentBlock::Text{"   ", {}}}}},
      Message{Role::assistant, "   "},
  };
  std::vector<PromptSegment> segments;
  segments_from_history(history, "", segments);
  std::vector<std::string> texts;
  for (const auto& s : segments) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a\n\nb", "[image attachment]", "c", "mull",
                                             "{\"q\":1}", "found", "   "}));
  // Thinking counts as the assistant's even though this message has the user role.
  EXPECT_EQ(segments[3].role, static_cast<std::uint8_t>(SegmentRole::assistant));
  // Both blocks carry an empty tool name, so each segment falls back to a fixed one.
  EXPECT_EQ(segments[4].tool_name, "tool_use");
  EXPECT_EQ(segments[5].tool_name, "tool");
  EXPECT_EQ(segments[5].kind, SegmentKind::ToolResult);

  segments.clear();
  // The only message is a trailing user message, so its image is left out, and the empty request
  // adds nothing either.
  segments_from_history(
      {{Message{Role::user, std::vector<ContentBlock>{{ContentBlock::Image{"image/png", ""}}}}}},
      "", segments);
  EXPECT_TRUE(segments.empty());
}

}  // namespace
}  // namespace velmiros::runtime
