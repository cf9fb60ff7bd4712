// The answer of a finished turn: reasoning blocks removed, the placeholders and the outcome names.
#include "velmiros/kernel/turns/turn_answer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::kernel {
namespace {

// Pins the text a finished turn answers with and the outcome name read from that text. The first
// test passes replies through answer_text and hands the result to classify_placeholder_reply; the
// second gives the classifier fixed texts, where wording, punctuation and position decide.
TEST(AgentAnswer, PlaceholdersAndOutcomes) {
  struct Case {
    std::string reply;
    bool silent;
    std::uint64_t in, out;
    std::uint32_t iter;
    std::string answer, outcome;
  };
  const Case cases[] = {
      {"  <think>hm</think>  \n", false, 1200, 0, 3,
       "[The agent completed processing but returned no text response. (1200 in / 0 out | 3 "
       "iter)]",
       "empty_model"},
      {"", false, 0, 0, 1, "", "provider_error"},
      {"anything", true, 10, 10, 1, "", "user_silent"},
      {" kept as is ", false, 1, 1, 1, " kept as is ", "completed"},
      {"a<think>x</think>b<think>unclosed", false, 1, 1, 1, "ab", "completed"},
  };
  for (const auto& c : cases) {
    auto answer = answer_text(c.reply, c.silent, c.in, c.out, c.iter);
    // An empty expected answer without the silent flag stands for a longer placeholder, of which
    // only the start is compared.
    if (c.answer.empty() && !c.silent) {
      EXPECT_TRUE(answer.starts_with("[No assistant text (0 tokens).")) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    // The classifier gets the answer, not the reply: a reply holding only a think block has
    // already become the placeholder that yields "empty_model".
    EXPECT_EQ(classify_placeholder_reply(answer, c.silent), c.outcome) << c.reply;
  }
}

TEST(AgentAnswer, PlaceholderTextsDecideTheOutcome) {
  // Counts as a placeholder only at the start of the answer: after "Done. " the same text is
  // "completed".
  const std::string task =
      "[Task completed — the agent executed tools but did not produce a text summary.]";
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "completed"},
      {"[The model returned an empty response. model call did not complete", "provider_error"},
      {"x: inference backend returned empty responses repeatedly", "provider_error"},
      {"no assistant text (0 tokens)", "completed"},
      {task, "empty_model"},
      {"Done. " + task, "completed"},
      {"[The model returned an empty response. Try again", "empty_model"},
      {"[Partial response — token limit reached with no text output.]", "empty_model"},
      {"[Partial response - token limit reached with no text output.]", "completed"},
      {"[The agent completed processing but returned no text response. (3 in / 0 out)]",
       "empty_model"},
  };
  for (const auto& [reply, outcome] : cases) {
    EXPECT_EQ(classify_placeholder_reply(reply, false), outcome) << reply;
  }
  // The silent flag outranks the text: without it, an empty answer is "completed".
  EXPECT_EQ(classify_placeholder_reply("", true), "user_silent");
}

}  // namespace
}  // namespace velmiros::kernel
