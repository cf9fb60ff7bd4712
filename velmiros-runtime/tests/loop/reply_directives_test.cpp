// Reply directives: markers removed and reported, a marker cut across chunks, and the think filter
// across chunks.
#include "velmiros/runtime/loop/reply_directives.hpp"

#include <gtest/gtest.h>

#include "velmiros/runtime/drivers/think_filter.hpp"

namespace velmiros::runtime {
namespace {

TEST(ReplyDirectives, MarkersAreRemovedAndReported) {
  struct Case {
    std::string_view reply;
    std::string_view text;
    std::optional<std::string> reply_to;
    bool current;
    bool silent;
  };
  // Marker names are case-sensitive: [[Silent]] is removed but does not set silent. Unknown
  // markers such as [[1]] and a reply without an id are removed too and report nothing. With two
  // reply markers the last one wins, its id trimmed to "b". The ends of the text are trimmed, but
  // the two blanks around a removed marker stay, giving "one  two". An unclosed marker stays as
  // text.
  const Case cases[] = {
      {"[[reply: 12345]] Hello", "Hello", "12345", false, false},
      {"[[silent]]", "", std::nullopt, false, true},
      {"[[ silent ]]", "", std::nullopt, false, true},
      {"[[Silent]] ok", "ok", std::nullopt, false, false},
      {"[[reply:]] hi", "hi", std::nullopt, false, false},
      {"Use a[0] and b[[1]]", "Use a[0] and b", std::nullopt, false, false},
      {"one [[@current]] two [[reply:a]][[reply: b ]]", "one  two", "b", true, false},
      {"broken [[reply: 7", "broken [[reply: 7", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const auto d = apply_reply_directives(c.reply);
    EXPECT_EQ(d.text, c.text) << c.reply;
    EXPECT_EQ(d.reply_to, c.reply_to) << c.reply;
    EXPECT_EQ(d.reply_to_current, c.current) << c.reply;
    EXPECT_EQ(d.silent, c.silent) << c.reply;
  }
}

TEST(ReplyDirectives, AMarkerCutAcrossChunksIsHeldBack) {
  ReplyDirectiveState state;
  // The false says that more text will follow, so the possible start of a marker is kept in the
  // state instead of being shown.
  EXPECT_EQ(parse_reply_directives(state, "see [[repl", false), "see ");
  EXPECT_EQ(state.pending, "[[repl");
  // The held "[[repl" and "y:7]]" join into one marker. The blank before "ok" survives, unlike in
  // apply_reply_directives, because a chunk may continue earlier text.
  EXPECT_EQ(parse_reply_directives(state, "y:7]] ok", true), " ok");
  EXPECT_EQ(state.reply_to, "7");

  ReplyDirectiveState last;
  // In the last chunk nothing can complete the marker, so it is given out as plain text and
  // nothing stays pending.
  EXPECT_EQ(parse_reply_directives(last, "see [[repl", true), "see [[repl");
  EXPECT_TRUE(last.pending.empty());

  // More than 29 bytes after "[[" without "]]" cannot be a marker any more.
  ReplyDirectiveState long_one;
  // The brackets count towards the limit: 2 + 28 = 30 bytes are released at once, while 2 + 27 =
  // 29 bytes below are still held.
  const std::string text = "[[" + std::string(28, 'x');
  EXPECT_EQ(parse_reply_directives(long_one, text, false), text);
  ReplyDirectiveState short_one;
  const std::string held = "[[" + std::string(27, 'x');
  EXPECT_EQ(parse_reply_directives(short_one, held, false), "");
  EXPECT_EQ(short_one.pending, held);
}

TEST(ThinkFilter, SplitsReasoningFromVisibleTextAcrossChunks) {
  ThinkFilterState state;
  // "<thi" could grow into a tag, so it waits in the buffer and joins the next chunk.
  EXPECT_EQ(think_tag_filter(state, "Hi <thi"), (std::vector<ThinkSegment>{{false, "Hi "}}));
  EXPECT_EQ(think_tag_filter(state, "nk>plan</think>Yes"),
            (std::vector<ThinkSegment>{{true, "plan"}, {false, "Yes"}}));

  // This state starts inside the reasoning, as if the opening tag had already been read.
  ThinkFilterState reasoning{"", true};
  EXPECT_TRUE(think_tag_filter(reasoning, "</thi").empty());
  EXPECT_EQ(reasoning.buffer, "</thi");
  // The closing tag is now whole. No reasoning text came before it, so the switch of sides yields
  // no segment.
  EXPECT_EQ(think_tag_filter(reasoning, "nk>"), (std::vector<ThinkSegment>{}));
  EXPECT_FALSE(reasoning.in_think);

  ThinkFilterState upper;
  // Tags match in lower case only; other spellings are visible text.
  EXPECT_EQ(think_tag_filter(upper, "<THINK>x"), (std::vector<ThinkSegment>{{false, "<THINK>x"}}));
  ThinkFilterState empty_think;
  EXPECT_EQ(think_tag_filter(empty_think, "<think></think>a<"),
            (std::vector<ThinkSegment>{{false, "a"}}));
  EXPECT_EQ(empty_think.buffer, "<");

  // At the end of the stream the held-back text is not lost: it is the last segment, on the
  // side of the tag the filter stands on.
  EXPECT_EQ(flush_think_tag_filter(empty_think), (ThinkSegment{false, "<"}));
  // The first flush emptied the buffer, so a second one has nothing to give and the text is not
  // sent twice.
  EXPECT_EQ(flush_think_tag_filter(empty_think), std::nullopt);
  ThinkFilterState unclosed;
  EXPECT_EQ(think_tag_filter(unclosed, "<think>half</th"),
            (std::vector<ThinkSegment>{{true, "half"}}));
  EXPECT_EQ(flush_think_tag_filter(unclosed), (ThinkSegment{true, "</th"}));
  EXPECT_TRUE(unclosed.buffer.empty());
}

}  // namespace
}  // namespace velmiros::runtime
