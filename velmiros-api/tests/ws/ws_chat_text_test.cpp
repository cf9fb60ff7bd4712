// The text helpers of the chat: friendly error texts, the context report, message cleaning
// and the voice transcript merge.
#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/api/ws/chat_text.hpp"
#include "velmiros/api/ws/ws_dispatch.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/kernel/uploads/attached_turn.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::api {
namespace {

// Each row goes through friendly_error_message and must come back as the exact sentence, so a
// change of wording there has to be made here too.
TEST(FriendlyErrorMessage, EachKindOfFailureReadsAsItsSentence) {
  using kernel::KernelError;
  using Kind = kernel::KernelErrorKind;
  // All rows built here share the LlmDriver kind, so only their text can lead to different
  // sentences.
  const auto driver = [](std::string text) { return KernelError::of(Kind::LlmDriver, text); };
  struct Case {
    kernel::KernelOpError error;
    std::string expected;
  };
  // The agent row carries "(quota)" in its id and must still read as a missing agent. Waits are
  // told in whole seconds, rounded down but at least one: 2500 ms reads as 2 s, 400 ms as 1 s. The
  // fallback drops the "API error (400): " prefix of a driver error but keeps "Internal error: ".
  const Case cases[] = {
      {KernelError::agent_not_found("x (quota)"),
       "Agent not found. It may have been stopped or deleted."},
      {KernelError::of(Kind::QuotaExceeded, "Token limit exceeded: 10 / 5"),
       "Token quota exceeded. Try /compact or /new to free up space."},
      {driver("API error (429): slow down, retry after 2500ms"),
       "Rate limited. Wait ~2s and try again."},
      {driver("API error (429): retry after 400ms"), "Rate limited. Wait ~1s and try again."},
      {driver("HTTP error StatusCode(404) model gpt-9 does not exist at localhost:11434"),
       "Model not found on Ollama. Run `ollama pull <model>` first (or `ollama signin` + a "
       "`*-cloud` model). Use /model to see options."},
      {driver("maximum context length exceeded"), "Context is full. Try /compact or /new."},
      // The kind decides, not the words: a provider's "quota" is no token quota of ours, and
      // an internal failure that mentions a rate limit or a missing agent is told as it is.
      {driver("API error (400): quota of requests exceeded"),
       "Request failed: quota of requests exceeded"},
      {KernelError::internal("Agent not found on the rate limit path"),
       "Request failed: Internal error: Agent not found on the rate limit path"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which row failed.
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(friendly_error_message(c.error), c.expected);
  }
}

TEST(ContextReport, ThePercentageBarAndLevelFollowTheEstimate) {
  auto empty = context_pressure_message({}, std::nullopt, {}, 200'000);
  EXPECT_EQ(empty.used_tokens, 0u);
  EXPECT_EQ(empty.level, ContextPressure::Low);
  std::string light;
  // The bar's cell is three bytes in UTF-8, so it is appended as a string; the fill constructor of
  // std::string repeats single chars only.
  for (int i = 0; i < 20; ++i) light += "\u2591";
  EXPECT_EQ(format_context_report(empty),
            "**Context Usage:** " + light +
                " 0.0% (0 / 200000 tokens)\n\n**Breakdown:**\n- System prompt: ~0 tokens\n- "
                "Messages (0): ~0 tokens\n- Tool definitions: ~0 tokens\n\n**Pressure:** Low\n"
                "**Recommendation:** Context usage is healthy.");

  // One message of 4 * 85 - 16 bytes: 85 tokens of a window of 100, exactly 85 %: High.
  std::vector<types::Message> messages{{types::Role::user, std::string(4 * 85 - 16, 'a')}};
  // The estimate adds 16 bytes for the message to its 324 and divides by four: 340 / 4 = 85. High
  // thus still includes 85 % itself.
  auto high = context_pressure_message(messages, std::nullopt, {}, 100);
  EXPECT_EQ(high.level, ContextPressure::High);
  EXPECT_DOUBLE_EQ(high.percentage, 85.0);
  // A window of 0 counts as 1, which avoids a division by zero. The message's 85 tokens alone are
  // far more than that, and the percentage is capped at 100.
  auto over = context_pressure_message(messages, std::string(400, 's'), {}, 0);  // window 1
  EXPECT_EQ(over.level, ContextPressure::Critical);
  EXPECT_DOUBLE_EQ(over.percentage, 100.0);
  // The heading is 19 bytes and the bar 20 cells of three bytes each, so the cut ends right after
  // a completely filled bar.
  EXPECT_EQ(format_context_report(over).substr(0, 19 + 60), "**Context Usage:** " + std::string([] {
                                                              std::string s;
                                                              for (int i = 0; i < 20; ++i)
                                                                s += "\u2588";
                                                              return s;
                                                            }()));
  // The empty object is counted as its text "{}", and 10 / 4 is rounded down to 2.
  types::ToolDefinition tool{"abcd", "efgh", nlohmann::json::object()};  // 4 + 4 + 2 bytes
  EXPECT_EQ(context_pressure_message({}, std::nullopt, {tool}, 10).tool_tokens, 2u);
  // 2.5 % of the bar rounds up to one full cell, 2.4 % to none.
  ContextReport shown;
  // One of the 20 cells stands for 5 %, so 2.5 % is half a cell and 2.4 % is 0.48 of one.
  shown.percentage = 2.5;
  EXPECT_NE(format_context_report(shown).find("\u2588\u2591"), std::string::npos);
  shown.percentage = 2.4;
  EXPECT_EQ(format_context_report(shown).find("\u2588"), std::string::npos);
}

TEST(ChatMessageText, ContentIsUnwrappedCleanedAndMergedWithTranscripts) {
  // A JSON object gives up its content field, which is then trimmed.
  EXPECT_EQ(sanitize_ws_content(R"({"content":"  hello "})"), "hello");
  // Tab and newline survive; the carriage return, the bell and U+0085, a control character of two
  // bytes in UTF-8, are removed.
  EXPECT_EQ(sanitize_ws_content("a\tb\r\nc\x07\xC2\x85"), "a\tb\nc");
  // Text that merely starts like JSON and does not parse is kept as typed.
  EXPECT_EQ(sanitize_ws_content("{not json"), "{not json");

  const std::vector<std::string> one{"turn on the lights"};
  EXPECT_EQ(kernel::merge_voice_transcripts("hello", {}), "hello");
  EXPECT_EQ(kernel::merge_voice_transcripts("hello", one), "hello\n\n[Voice]:\nturn on the lights");
  // A message that equals the transcript once trimmed is not repeated under a voice heading.
  EXPECT_EQ(kernel::merge_voice_transcripts(" turn on the lights ", one), "turn on the lights");
  // A message that asks for the `media_transcribe` call gives way to the transcript, which already
  // holds the result.
  EXPECT_EQ(kernel::merge_voice_transcripts("call `media_transcribe` please", one),
            "turn on the lights");
  // With no typed text there is no [Voice] heading, and a blank line separates the transcripts.
  EXPECT_EQ(kernel::merge_voice_transcripts("", {"a", "b"}), "a\n\nb");

  // An entry is either an object with all three fields or an array of three strings. The number,
  // the array of two and the object with only a file_id are skipped without refusing the rest, so
  // two of five remain.
  auto refs = read_attachment_refs(nlohmann::json::parse(
      R"([{"file_id":"f","filename":"n","content_type":"t"},5,["a","b","c"],["a","b"],{"file_id":"x"}])"));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[1].filename, "b");
}

}  // namespace
}  // namespace velmiros::api
