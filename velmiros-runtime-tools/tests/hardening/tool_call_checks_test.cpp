// The required-argument refusal over schemas and inputs, and the repeated-outcome count with
// its thresholds, its raised thresholds for VESK tools and its block in the loop guard.
#include "velmiros/runtime/hardening/tool_call_checks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// The definition's name is fixed, since the name in the refusal is passed separately by the tests.
types::ToolDefinition tool(json schema) {
  return {"file_read", "", std::move(schema)};
}

TEST(RequiredParams, NamesEachMissingFieldWithItsTypeAndDescription) {
  // Each entry of the list tests one rule. "path" has a type and a description, "mode" has no type
  // and an empty description and so appears as "mode (any)", 3 is not a string and is skipped, and
  // "extra" has no property entry and appears by name alone.
  const json schema = json::parse(R"({"type":"object","required":["path","mode",3,"extra"],
    "properties":{"path":{"type":"string","description":"File path"},
                  "mode":{"description":""}}})");
  struct Row {
    json input;
    std::optional<std::string> expected;
  };
  const std::string tail = ". Retry with all required fields supplied.";
  // Null counts as missing, while an empty string, 0 and false count as supplied. An input that is
  // not an object supplies nothing, so all the fields are named. The received object is printed
  // with its keys sorted, as nlohmann::json stores them.
  const std::vector<Row> rows = {
      {json::object(),
       "Error: 'file_read' called without required parameter(s). Received: {}. Missing required "
       "field(s) — path (string): File path; mode (any); extra" +
           tail},
      {{{"path", nullptr}, {"mode", 1}, {"extra", false}},
       "Error: 'file_read' called without required parameter(s). Received: "
       "{\"extra\":false,\"mode\":1,\"path\":null}. Missing required field(s) — path (string): "
       "File path" +
           tail},
      {{{"path", ""}, {"mode", 1}, {"extra", 0}}, std::nullopt},
      {"a string",
       "Error: 'file_read' called without required parameter(s). Received: \"a string\". Missing "
       "required field(s) — path (string): File path; mode (any); extra" +
           tail},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.dump());
    EXPECT_EQ(missing_required_params_message("file_read", row.input, tool(schema)), row.expected);
  }
}

TEST(RequiredParams, SchemasWithoutARequiredListAskNothing) {
  // A "required" that is not an array, or a schema that is not an object, is read as having no
  // required fields, so the call goes ahead.
  for (const char* text :
       {R"({"required":"path"})", R"([])", R"({})", R"("x")", R"({"properties":{"a":{}}})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(missing_required_params_message("t", json::object(), tool(json::parse(text))),
              std::nullopt);
  }
}

TEST(RepeatedOutcome, WarnsOnTheSecondAndBlocksOnTheThirdIdenticalOutcome) {
  LoopGuard guard;
  const json input = {{"path", "a"}};
  EXPECT_EQ(record_tool_outcome(guard, "file_read", input, "same"), std::nullopt);
  EXPECT_EQ(record_tool_outcome(guard, "file_read", input, "same"),
            "Tool 'file_read' is returning identical results — the approach isn't working.");
  // The second identical outcome brings a warning only; the call may still be made once more.
  EXPECT_TRUE(guard.blocked_outcomes.empty());
  EXPECT_TRUE(record_tool_outcome(guard, "file_read", input, "same"));
  // The block is stored under the signature of tool and input, without the result, so the check
  // below can refuse the same call before it runs.
  EXPECT_TRUE(guard.blocked_outcomes.contains(tool_call_signature("file_read", input)));
  EXPECT_EQ(loop_guard_check(guard, "file_read", input).kind, LoopGuardVerdict::Kind::Block);

  LoopGuard changing;
  for (int i = 0; i < 5; ++i) {
    // The input is the same each time but the result differs, so no repeat is counted, however
    // often the tool is called.
    EXPECT_EQ(record_tool_outcome(changing, "file_read", input, std::to_string(i)), std::nullopt);
  }
}

TEST(RepeatedOutcome, OnlyTheFirstThousandBytesCount) {
  LoopGuard guard;
  const std::string head(1000, 'a');
  EXPECT_EQ(record_tool_outcome(guard, "t", json::object(), head + "x"), std::nullopt);
  // Both results share their first 1000 bytes and differ only in the byte after them, so this one
  // counts as a repeat.
  EXPECT_TRUE(record_tool_outcome(guard, "t", json::object(), head + "y"));
  // Byte 1000 inside a two-byte character: the prefix stops before it.
  LoopGuard cut;
  // 999 plus 2 gives 1001 bytes, so a plain cut at 1000 would split the character.
  const std::string split = std::string(999, 'a') + "\xC3\xA9";
  EXPECT_EQ(record_tool_outcome(cut, "t", json::object(), split), std::nullopt);
  EXPECT_TRUE(record_tool_outcome(cut, "t", json::object(), std::string(999, 'a') + "\xC3\xA8"));
}

TEST(RepeatedOutcome, VeskToolsPollWithRaisedThresholds) {
  struct Row {
    const char* tool;
    const char* result;
    int warn_at;
    int block_at;
  };
  // VESK tools may return the same result while work goes on, so they are warned at 8 and blocked
  // at 9. A missing adapter keeps the usual 2 and 3; it is recognised by its error_kind or by the
  // error text, whatever the case and despite leading spaces. The name mcp_http shows that the
  // mcp_ prefix alone does not raise the limits.
  const std::vector<Row> rows = {
      {"mcp_vesk_vesk_validate", "still compiling", 8, 9},
      {"mcp_vesk_vesk_run", R"({"error_kind": "adapter_registration"})", 2, 3},
      {"mcp_vesk_vesk_run", R"(  {"error":"ADAPTER NOT REGISTERED: http"})", 2, 3},
      {"mcp_vesk_vesk_run", R"({"error":"timeout"})", 8, 9},
      {"mcp_http", "x", 2, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + std::string(" ") + row.result);
    LoopGuard guard;
    // Counting up to block_at checks both limits at each step. For 8 and 9, calls 1 to 7 return
    // nothing, call 8 returns a message without a block, and call 9 returns one and fills
    // blocked_outcomes.
    for (int n = 1; n <= row.block_at; ++n) {
      const bool noted =
          record_tool_outcome(guard, row.tool, json::object(), row.result).has_value();
      EXPECT_EQ(noted, n >= row.warn_at) << n;
      EXPECT_EQ(guard.blocked_outcomes.empty(), n < row.block_at) << n;
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime
