// Reading the stream lines of the coding agents.
#include "velmiros/runtime/drivers/coding_agent_records.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

TEST(CodingAgentLines, ClaudeAndQwenLinesWithTheirDefaultsAndRefusals) {
  // Both readers get the same line, and the full error text is compared, position included. The
  // struct name in a message and the number of fields are where the two may differ.
  struct Case {
    std::string_view line;
    std::string_view claude;  // "ok" or the error
    std::string_view qwen;
  };
  // An array is read as the fields in order, and a short one is accepted. With six elements
  // Claude's event stops at the sixth, column 37, and Qwen's at the fifth, column 32, as it has
  // one field fewer. A null type is refused, while null result, content and usage pass. The
  // repeated key is reported where its second name ends, column 18.
  const Case cases[] = {
      {"{}", "ok", "ok"},
      {"[]", "ok", "ok"},
      {R"({"type":"result","result":"r","subtype":"x","session_id":"s"})"
       " \t\r",
       "ok", "ok"},
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 18",
       "duplicate field `type` at line 1 column 18"},
      {R"({"type":null})", "invalid type: unit value, expected a string at line 1 column 12",
       "invalid type: unit value, expected a string at line 1 column 12"},
      {R"({"result":null,"content":null,"usage":null})", "ok", "ok"},
      {R"({"type":"result"} x)", "trailing characters at line 1 column 19",
       "trailing characters at line 1 column 19"},
      {R"({} {})", "trailing characters at line 1 column 4",
       "trailing characters at line 1 column 4"},
      {R"(["assistant","hello",null,null,null,null])", "trailing characters at line 1 column 37",
       "trailing characters at line 1 column 32"},
      {"12", "invalid type: integer `12`, expected struct ClaudeStreamEvent at line 1 column 2",
       "invalid type: integer `12`, expected struct QwenStreamEvent at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
      {R"({"usage":{"input_tokens":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 27",
       "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"usage":{"output_tokens":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 29",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto claude = read_claude_stream_event(c.line);
    auto qwen = read_qwen_stream_event(c.line);
    EXPECT_EQ(claude ? "ok" : claude.error().text(), c.claude) << c.line;
    EXPECT_EQ(qwen ? "ok" : qwen.error().text(), c.qwen) << c.line;
  }

  // Two elements fill type and content; the fields that follow keep their defaults, so there is no
  // message.
  auto pair = read_claude_stream_event(R"(["assistant","hello"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->type, "assistant");
  EXPECT_EQ(pair->content, "hello");
  EXPECT_FALSE(pair->message);

  auto qwen = read_qwen_stream_event(R"({"type":"result","result":"done"})");
  ASSERT_TRUE(qwen);
  EXPECT_EQ(qwen->result, "done");
  EXPECT_FALSE(qwen->content);
  EXPECT_FALSE(qwen->usage);
  // A usage object may name only one count; the other reads as zero.
  auto counted = read_qwen_stream_event(R"({"usage":{"input_tokens":3}})");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->usage, (QwenUsage{3, 0}));
}

TEST(CodingAgentLines, AssistantMessagesAndBlocks) {
  // The three blocks show the full object, one without text, which reads as an empty string, and
  // the positional form, where "x" is the second field.
  auto message = read_claude_assistant_message(
      R"({"content":[{"type":"text","text":"Hi"},{"type":"tool_use"},["text","x"]]})");
  ASSERT_TRUE(message) << message.error().text();
  ASSERT_EQ(message->content.size(), 3u);
  EXPECT_EQ(message->content[1], (ClaudeMessageBlock{"tool_use", ""}));
  EXPECT_EQ(message->content[2].text, "x");
  EXPECT_EQ(read_claude_assistant_message(R"({"content":null})").error().text(),
            "invalid type: unit value, expected a sequence at line 1 column 15");
  // Leaving text out is allowed, as the tool_use block above shows, but an explicit null is
  // refused. Column 26 is the last letter of that null.
  EXPECT_EQ(read_claude_message_block(R"({"type":"text","text":null})").error().text(),
            "invalid type: unit value, expected a string at line 1 column 26");
  // The nested message is read along with its event, so its blocks are available without a second
  // call.
  auto event = read_claude_stream_event(
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message->content[0].text, "a");
}

}  // namespace
}  // namespace velmiros::runtime
