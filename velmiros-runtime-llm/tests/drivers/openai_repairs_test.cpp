// Repairs of OpenAI-compatible answers: think tags, text from reasoning, the max-tokens limit in
// an error, and a failed generation's tool calls recovered.
#include "velmiros/runtime/drivers/openai_repairs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

// Text outside the blocks is joined as it stands, while several blocks are each trimmed and joined
// by a blank line. An unclosed tag turns the rest into reasoning, a closing tag ahead of the first
// opening one leaves the text unsplit, and a blank block counts as no reasoning, not as an empty
// string.
TEST(SplitThinkTags, SeparatesReasoningFromTheAnswer) {
  struct Case {
    std::string_view text;
    std::string_view visible;
    std::optional<std::string> thinking;
  };
  const Case cases[] = {
      {"<think>plan</think>Answer", "Answer", "plan"},
      {"A <think>one</think>B<think> two </think> C", "A B C", "one\n\ntwo"},
      {"<think>never closed", "", "never closed"},
      {" x </think> y <think>z</think> ", "x </think> y <think>z</think>", std::nullopt},
      {"<think>   </think>ok", "ok", std::nullopt},
      {"plain", "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    ThinkSplit split = split_think_tags(c.text);
    EXPECT_EQ(split.visible, c.visible) << c.text;
    EXPECT_EQ(split.thinking, c.thinking) << c.text;
  }
}

TEST(SynthesizeTextFromReasoning, TakesTheLastParagraphWithinTheLimit) {
  EXPECT_EQ(synthesize_text_from_reasoning("  \n "), kReasoningWithoutAnswer);
  EXPECT_EQ(synthesize_text_from_reasoning("First idea.\n\n Final answer. \n\n  \n"),
            "Final answer.");
  // 1999 ASCII bytes after a 3-byte character that straddles the 2000-byte cut.
  std::string long_paragraph = "\xE2\x82\xAC" + std::string(1999, 'a');
  // The paragraph is 3 + 1999 = 2002 bytes, so its last 2000 begin at offset 2, inside the
  // character. The start moves on to offset 3, which leaves the 1999 letters and no broken UTF-8.
  std::string cut = synthesize_text_from_reasoning(long_paragraph);
  EXPECT_EQ(cut, std::string(1999, 'a'));
}

TEST(ParseMaxTokensLimit, ReadsTheLimitAfterAKnownPhrase) {
  EXPECT_EQ(parse_max_tokens_limit("max_tokens must be less than or equal to `8192`"), 8192u);
  EXPECT_EQ(parse_max_tokens_limit("The maximum value for `max_tokens` is `4096`."), 4096u);
  // A plus sign is accepted, and the closing backtick may be missing.
  EXPECT_EQ(parse_max_tokens_limit(R"({"message":"must be <= `+16384"})"), 16384u);
  EXPECT_EQ(parse_max_tokens_limit("must be <= `many`"), std::nullopt);
  // Past 4294967295, the largest 32-bit value: no limit is reported, not a wrapped one.
  EXPECT_EQ(parse_max_tokens_limit("less than or equal to `99999999999`"), std::nullopt);
  EXPECT_EQ(parse_max_tokens_limit("too many tokens"), std::nullopt);
}

TEST(RecoverGroqFailedGeneration, RebuildsToolCallsOrText) {
  auto body = [](std::string generation) {
    return nlohmann::json{
        {"error", {{"code", "tool_use_failed"}, {"failed_generation", generation}}}}
        .dump();
  };
  // The first call has its arguments directly after the name; the second has none and gets an
  // empty object. The ids are numbered by position, since the text holds none.
  auto calls = recover_groq_failed_generation(
      body("<function=web_search{\"q\": \"x\"}</function> <function=now></function>"));
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(calls->stop_reason, StopReason::ToolUse);
  ASSERT_EQ(calls->tool_calls.size(), 2u);
  EXPECT_EQ(calls->tool_calls[0], (ToolCall{"groq_recovered_0", "web_search", {{"q", "x"}}}));
  EXPECT_EQ(calls->tool_calls[1], (ToolCall{"groq_recovered_1", "now", nlohmann::json::object()}));
  ASSERT_EQ(calls->content.size(), 2u);
  // The content block carries the same id as its entry in tool_calls.
  EXPECT_EQ(std::get<types::ContentBlock::ToolUse>(calls->content[0].value).id, "groq_recovered_0");

  auto text = recover_groq_failed_generation(body(" I will answer directly. "));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->stop_reason, StopReason::EndTurn);
  EXPECT_EQ(completion_text(*text), " I will answer directly. ");

  // A call whose tag is never closed gives nothing back, neither a partial call nor plain text.
  EXPECT_FALSE(recover_groq_failed_generation(body("<function=f{}")).has_value());
  EXPECT_FALSE(recover_groq_failed_generation(body("  ")).has_value());
  EXPECT_FALSE(recover_groq_failed_generation("not json").has_value());
  EXPECT_FALSE(recover_groq_failed_generation(R"({"error":{"failed_generation":3}})"));
}

}  // namespace
}  // namespace velmiros::runtime
