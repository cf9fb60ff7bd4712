// Context budgets from the window, tool results cut at a line break, compaction of the oldest
// results over the headroom with its notes, and the session turn delta and its cap.
#include "velmiros/runtime/compaction/context_budget.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;

// Checks the limits that keep tool output within the context window, using texts of one repeated
// letter so that the kept length can be read from the result. A budget turns the window into byte
// limits. One result is cut against its own limit, a whole message list is brought under a shared
// headroom by shrinking the oldest results first, and the summary of a round's results has a
// smaller cap. A cut text ends in a note that states what was cut.
ContentBlock result_block(std::string content, std::string tool = "web_fetch") {
  return {ContentBlock::ToolResult{"id", std::move(tool), std::move(content), false}};
}

Message results_message(std::vector<std::string> contents) {
  std::vector<ContentBlock> blocks;
  for (auto& c : contents) blocks.push_back(result_block(std::move(c)));
  return Message{.role = Role::user, .content = std::move(blocks)};
}

// Block `i` must be a tool result; `std::get` throws on another kind.
const std::string& content_of(const Message& m, std::size_t i) {
  return std::get<ContentBlock::ToolResult>(std::get<std::vector<ContentBlock>>(m.content)[i].value)
      .content;
}

TEST(ContextBudget, BudgetsFollowTheWindow) {
  const ContextBudget budget;
  // The figures count two characters to a token: 200,000 × 2 × 0.3 = 120,000.
  EXPECT_EQ(budget.tool_chars(0.3), 120'000u);
  EXPECT_EQ(budget.tool_chars(0.5), 200'000u);
  EXPECT_EQ(budget.tool_chars(0.75), 300'000u);
  EXPECT_EQ(budget.session_delta_cap(), 20'000u);
  const ContextBudget small{.context_window_tokens = 1'000};
  EXPECT_EQ(small.session_delta_cap(), 1'000u);  // at least 2,048 but at most half the window
  const ContextBudget none{.context_window_tokens = 0};
  EXPECT_EQ(none.tool_chars(0.3), 0u);
  const ContextBudget huge{.context_window_tokens = UINT64_MAX};
  // The product would exceed 64 bits, so it stops at the largest value instead of wrapping round
  // to a small budget.
  EXPECT_EQ(huge.tool_chars(0.75), UINT64_MAX);
}

TEST(ToolResultBudget, CutsAtALineBreakShortlyBeforeTheLimit) {
  const ContextBudget budget;
  const std::string fits(120'000, 'a');
  EXPECT_EQ(tool_result_budget(fits, budget), fits);

  const std::string over(120'001, 'a');
  // One byte over the limit costs 101: the cut is made 100 before the limit of 120,000, which
  // leaves room for the note.
  EXPECT_EQ(tool_result_budget(over, budget),
            std::string(119'900, 'a') +
                "\n\n[TRUNCATED: result was 120001 chars, showing first 119900 (budget: 30% of "
                "200K context window)]");

  std::string lines(120'001, 'b');
  // This break lies 50 bytes before the plain cut at 119,900, so the text ends there and the break
  // itself is dropped.
  lines[119'850] = '\n';
  EXPECT_TRUE(tool_result_budget(lines, budget)
                  .starts_with(std::string(119'850, 'b') + "\n\n[TRUNCATED: result was 120001 "
                                                           "chars, showing first 119850 "));

  // The limit falls inside a two-byte character: the cut moves to its start, then 100 back.
  const ContextBudget tiny{.context_window_tokens = 1'000};  // limit 600
  const std::string wide = std::string(599, 'c') + "é" + std::string(10, 'c');
  EXPECT_TRUE(tool_result_budget(wide, tiny).starts_with(std::string(499, 'c') + "\n\n[TRUNC"));
  // A zero window leaves only the note.
  EXPECT_EQ(tool_result_budget("x", ContextBudget{.context_window_tokens = 0}),
            "\n\n[TRUNCATED: result was 1 chars, showing first 0 (budget: 30% of 0K context "
            "window)]");
}

TEST(ToolResultHeadroom, CompactsTheOldestResultsOverTheHeadroom) {
  base::LogCapture logs;
  const ContextBudget budget;
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t compactions;
    std::vector<std::size_t> kept;  // bytes kept before each note, 0 for untouched
  };
  // Two limits are at work: 200,000 for one result and 300,000 for the sum. 150,000 twice just
  // fits. 250,000 is first cut to its own limit, and as the sum is still about 350,000 it is cut
  // again to 2,000, hence two compactions of one block. In the fourth case the 1,900-byte results
  // are already below 2,000, so the third one is shrunk. In the last case the first cut is enough.
  const Case cases[] = {
      {{150'000, 150'000}, 0, {0, 0}},
      {{250'000, 150'000}, 2, {1'920, 0}},
      {{100'000, 100'000, 101'000}, 1, {1'920, 0, 0}},
      {{1'900, 1'900, 199'000, 110'000}, 1, {0, 0, 1'920, 0}},
      {{1'900, 400'000}, 1, {0, 199'920}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> contents;
    for (auto size : c.sizes) contents.emplace_back(size, 'r');
    // The plain text message holds no results and has to be passed over.
    std::vector<Message> messages = {Message{.role = Role::user, .content = "text"},
                                     results_message(contents)};
    EXPECT_EQ(compact_tool_results_to_headroom(messages, budget), c.compactions);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto& content = content_of(messages[1], i);
      if (c.kept[i] == 0) {
        EXPECT_EQ(content.size(), c.sizes[i]);
      } else {
        EXPECT_TRUE(content.starts_with(std::string(c.kept[i], 'r') + "\n\n[COMPACTED: "))
            << content.substr(0, 40);
      }
    }
  }
  // Only the over-headroom cases log the event.
  std::size_t events = 0;
  for (const auto& r : logs.records()) {
    events += r.message == "Context guard: tool results exceed headroom, compacting oldest";
  }
  // Cases two to five log once each, even the one with two compactions.
  EXPECT_EQ(events, 4u);
}

TEST(ToolResultHeadroom, CompactionNotesSayWhatWasKept) {
  // 80 bytes of the limit are set aside for the note: 200,000 − 80 = 199,920.
  EXPECT_EQ(compact_tool_result_text(std::string(250'000, 'z'), 200'000),
            std::string(199'920, 'z') + "\n\n[COMPACTED: 250000 → 199920 chars by context guard]");
  std::string lined(3'000, 'z');
  // The break at 1,850 lies shortly before the plain cut at 1,920, so the cut moves back to it.
  lined[1'850] = '\n';
  EXPECT_EQ(compact_tool_result_text(lined, 2'000),
            std::string(1'850, 'z') + "\n\n[COMPACTED: 3000 → 1850 chars by context guard]");
  EXPECT_EQ(compact_tool_result_text("short", 2'000), "short");
}

TEST(SessionTurnDelta, ListsTheRoundsResultsWhenSwitchedOn) {
  // Spaces and case around an accepted word do not matter, but "enabled" is not an accepted word.
  const auto on = test_env({{"VELMIROS_SESSION_TURN_DELTA", " YES "}});
  EXPECT_TRUE(session_turn_delta_enabled(on));
  EXPECT_FALSE(session_turn_delta_enabled(test_env({{"VELMIROS_SESSION_TURN_DELTA", "enabled"}})));
  EXPECT_FALSE(session_turn_delta_enabled(test_env({})));

  std::vector<ContentBlock> blocks = {
      result_block("  first line  \r\nsecond", "file_read"),
      ContentBlock{ContentBlock::Text{"between", {}}},
      result_block(std::string(300, 'l'), "shell_exec"),
  };
  session_turn_delta_block(blocks, ContextBudget{}, on);
  ASSERT_EQ(blocks.size(), 4u);
  // A result is shown by its first line, trimmed and cut to 160 bytes; the text block between the
  // results is not listed.
  EXPECT_EQ(std::get<ContentBlock::Text>(blocks[3].value).text,
            "[Session delta — tools this round]\n- **file_read**: first line\n- **shell_exec**: " +
                std::string(160, 'l') + "\n");

  std::vector<ContentBlock> many;
  for (int i = 0; i < 30; ++i) many.push_back(result_block("ok"));
  session_turn_delta_block(many, std::nullopt, on);
  const auto& text = std::get<ContentBlock::Text>(many.back().value).text;
  // 24 results are listed and the other 6 of 30 are only counted.
  EXPECT_TRUE(text.ends_with("- **web_fetch**: ok\n… and 6 more tool result(s)\n"));

  // Switched off, or no tool result: nothing is added.
  std::vector<ContentBlock> off = {result_block("ok")};
  session_turn_delta_block(off, std::nullopt, test_env({}));
  EXPECT_EQ(off.size(), 1u);
  std::vector<ContentBlock> texts = {ContentBlock{ContentBlock::Text{"t", {}}}};
  session_turn_delta_block(texts, std::nullopt, on);
  EXPECT_EQ(texts.size(), 1u);
}

TEST(SessionTurnDelta, IsCutToItsBudgetCap) {
  const auto on = test_env({{"VELMIROS_SESSION_TURN_DELTA", "1"}});
  std::vector<ContentBlock> blocks;
  // 24 lines of 178 bytes come to 4,272, far over the cap of 1,000, and 24 results are not enough
  // to bring in the "more" line.
  for (int i = 0; i < 24; ++i) blocks.push_back(result_block(std::string(160, 'w')));
  session_turn_delta_block(blocks, ContextBudget{.context_window_tokens = 1'000}, on);
  const auto& text = std::get<ContentBlock::Text>(blocks.back().value).text;
  // 120 bytes of the cap are kept back for the note, so 880 of the list remain and the block stays
  // under 1,000.
  EXPECT_EQ(text.size(),
            880u + std::string("\n\n[Session delta truncated — budget cap 1000 chars]").size());
  EXPECT_TRUE(text.ends_with("\n\n[Session delta truncated — budget cap 1000 chars]"));
}

}  // namespace
}  // namespace velmiros::runtime
