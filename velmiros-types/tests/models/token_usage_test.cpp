// Token usage and tool calls read from JSON in the named and positional forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/types/models/token_usage.hpp"
#include "velmiros/types/tools/tool_call.hpp"

namespace velmiros::types {
namespace {

// Runs JSON texts through the token usage and tool call readers, which accept an object or an
// array of the same fields in order. Usage cases sit in a table holding either the expected record
// or the expected error; tool calls are checked one by one, then as a list.
TEST(TokenUsageJson, NamedAndPositionalForms) {
  struct Case {
    std::string text;
    // Empty means the text must be refused, and `error` then holds the exact message.
    std::optional<TokenUsage> usage;
    std::string error;
  };
  // An absent cost and a null one both read as empty, while 0 reads as a real cost of 0.0. In the
  // array form the cost may be dropped, so [10,5] reads but [10] does not. 18446744073709551615 is
  // the largest u64 and must arrive exactly, without passing through a double.
  const std::vector<Case> cases = {
      {R"({"input_tokens":10,"output_tokens":5})", TokenUsage{10, 5, std::nullopt}, ""},
      {R"({"input_tokens":10,"output_tokens":5,"cost_usd":null})", TokenUsage{10, 5, std::nullopt},
       ""},
      {R"({"input_tokens":10,"output_tokens":5,"cost_usd":0})", TokenUsage{10, 5, 0.0}, ""},
      {R"({"output_tokens":5,"extra":{"deep":[1]},"input_tokens":18446744073709551615})",
       TokenUsage{18446744073709551615ULL, 5, std::nullopt}, ""},
      {"[10,5]", TokenUsage{10, 5, std::nullopt}, ""},
      {"[10,5,0.25]", TokenUsage{10, 5, 0.25}, ""},
      {"[10,5,null]", TokenUsage{10, 5, std::nullopt}, ""},
      {"[10,5,0.25,1]", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {"[10]", std::nullopt, "invalid length 1, expected struct TokenUsage with 3 elements"},
      {R"({"input_tokens":-1,"output_tokens":5})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"input_tokens":1.5,"output_tokens":5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"input_tokens":1})", std::nullopt, "missing field `output_tokens`"},
      {R"({"input_tokens":1,"input_tokens":2,"output_tokens":3})", std::nullopt,
       "duplicate field `input_tokens`"},
      {R"("10")", std::nullopt, "invalid type: string \"10\", expected struct TokenUsage"},
  };
  for (const auto& c : cases) {
    auto read = read_token_usage_json(c.text);
    if (c.usage) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.usage) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
  auto malformed = read_token_usage_json("{\"input_tokens\":");
  ASSERT_FALSE(malformed);
  // Broken syntax is reported with its position; the column is left out of the check.
  EXPECT_NE(malformed.error().json_text().find(" at line 1 column"), std::string::npos);
}

TEST(ToolCallJson, NamedAndPositionalForms) {
  auto named = read_tool_call_json(R"({"name":"search","args":{"q":"x"},"id":"dropped"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (ToolCall{"search", nlohmann::json{{"q", "x"}}}));
  // A null `args` is a value that was given, so it is kept as JSON null and not treated as a
  // missing field.
  EXPECT_EQ(read_tool_call_json(R"({"name":"n","args":null})").value().args, nullptr);
  EXPECT_EQ(read_tool_call_json(R"(["run",{"cmd":"ls"}])").value().name, "run");
  EXPECT_EQ(read_tool_call_json("{}").error().message, "missing field `name`");
  EXPECT_EQ(read_tool_call_json(R"(["run"])").error().message,
            "invalid length 1, expected struct ToolCall with 2 elements");
  EXPECT_EQ(read_tool_call_json(R"("run")").error().message,
            "invalid type: string \"run\", expected struct ToolCall");

  auto list = read_tool_calls_json(R"([{"name":"a","args":{}},["b",[1]]])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // json::array makes the expected value the list [1] and not the number 1.
  EXPECT_EQ((*list)[1].args, nlohmann::json::array({1}));
  // The numeric name in the second call fails the whole list, though the first call is good.
  EXPECT_FALSE(read_tool_calls_json(R"([{"name":"a","args":{}},{"name":1,"args":{}}])"));
}

}  // namespace
}  // namespace velmiros::types
