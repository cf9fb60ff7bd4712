// The failure notice of a tool batch over sequences of failing batches: counting, the breaker,
// the exceptions, the missing-parameter note and the hint rules.
#include "velmiros/runtime/hardening/tool_error_hints.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

using types::ContentBlock;

// The last field marks the result as an error. Every block here carries the same id, so no
// expected text or count in these tests can rest on telling calls apart by id.
ContentBlock fail(std::string tool, std::string content) {
  return ContentBlock{ContentBlock::ToolResult{"id", std::move(tool), std::move(content), true}};
}
ContentBlock ok(std::string tool) {
  return ContentBlock{ContentBlock::ToolResult{"id", std::move(tool), "fine", false}};
}

// These prefixes are compared with starts_with, so each must reach far enough to tell its notice
// from the others. The two breakers share "[System: The same " and part only at the next word.
constexpr std::string_view kBreaker = "[System: The same tool error has occurred twice in a row.";
constexpr std::string_view kVeskBreaker = "[System: The same VESK adapter-registration failure";
constexpr std::string_view kMissing = "[System: Tool call(s) to [";
// This prefix fixes the count at one and opens the list of tool names, so a batch of two failures
// needs its own literal in the table.
constexpr std::string_view kFailed = "[System: 1 tool call(s) failed ([";

struct Step {
  std::vector<ContentBlock> blocks;
  // Passed on as the third argument: how many of the batch's failures were denied approval. They
  // are subtracted from the failures reported.
  std::size_t denied = 0;
  std::optional<std::string_view> starts;  // nullopt: no text
  // The value of repeat_count after the step, which is checked for steps without text as well.
  std::uint32_t count;
};

TEST(ToolErrorHints, CountsRepeatedBatchesAndBreaksOnTheSecond) {
  // The two texts are 61 characters long and differ only in the last one. Cut to 60 they are
  // equal, so the second batch counts as a repeat and reaches 2.
  const std::string long_a = std::string(60, 'x') + "A";
  const std::string long_b = std::string(60, 'x') + "B";
  struct Sequence {
    const char* label;
    std::vector<Step> steps;
  };
  // The breaker text belongs to count 2 alone: counts 3 and 4 are still recorded but stay silent.
  // A batch is compared with the one just before it, so "one", "two", "one" stays at 1 throughout.
  // Counting is separate from reporting: two batches of blocked results reach 2 without any text.
  // One ordinary failure beside an adapter failure is enough to turn the VESK breaker into the
  // plain one.
  const std::vector<Sequence> sequences = {
      {"same failures twice, then a third and fourth time",
       {{{fail("file_read", "gone")}, 0, kFailed, 1},
        {{fail("file_read", "gone")}, 0, kBreaker, 2},
        {{fail("file_read", "gone")}, 0, std::nullopt, 3},
        {{fail("file_read", "gone")}, 0, std::nullopt, 4}}},
      {"a clean batch resets the count",
       {{{fail("file_read", "gone")}, 0, kFailed, 1},
        {{ok("file_read")}, 0, std::nullopt, 0},
        {{fail("file_read", "gone")}, 0, kFailed, 1}}},
      {"order of the calls does not matter",
       {{{fail("a", "x"), fail("b", "y")}, 0, "[System: 2 tool call(s) failed", 1},
        {{fail("b", "y"), fail("a", "x")}, 0, kBreaker, 2}}},
      {"only the first 60 characters count",
       {{{fail("t", long_a)}, 0, kFailed, 1}, {{fail("t", long_b)}, 0, kBreaker, 2}}},
      {"alternating failures never break",
       {{{fail("t", "one")}, 0, kFailed, 1},
        {{fail("t", "two")}, 0, kFailed, 1},
        {{fail("t", "one")}, 0, kFailed, 1}}},
      {"blocked and circuit-breaker results give nothing but still count",
       {{{fail("t", "Blocked: no"), fail("u", "Circuit breaker: open")}, 0, std::nullopt, 1},
        {{fail("t", "Blocked: no"), fail("u", "Circuit breaker: open")}, 0, std::nullopt, 2}}},
      {"all failures denied give nothing",
       {{{fail("t", "requires human approval and was denied")}, 1, std::nullopt, 1}}},
      {"a VESK adapter failure repeated gets its own breaker",
       {{{fail("mcp_vesk_vesk_run", "ADAPTER_REGISTRATION_ERROR http")}, 0, kFailed, 1},
        {{fail("mcp_vesk_vesk_run", "ADAPTER_REGISTRATION_ERROR http")}, 0, kVeskBreaker, 2}}},
      {"a mixed batch gets the plain breaker",
       {{{fail("mcp_vesk_vesk_run", "adapter_registration_error"), fail("shell_exec", "x")},
         0,
         "[System: 2",
         1},
        {{fail("mcp_vesk_vesk_run", "adapter_registration_error"), fail("shell_exec", "x")},
         0,
         kBreaker,
         2}}},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.label);
    // One state lives through all steps of a sequence and is new for the next, since the expected
    // counts build on the steps before.
    RepeatedToolErrorState state;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = sequence.steps[i];
      const auto text = tool_error_recovery_hints(state, step.blocks, step.denied);
      // Checked before the text, so that a silent step still proves that the state moved on or was
      // reset.
      EXPECT_EQ(state.repeat_count, step.count);
      if (!step.starts) {
        EXPECT_EQ(text, std::nullopt);
      } else {
        // The assertion leaves the test when there is no text, because the next line dereferences
        // it.
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(text->starts_with(*step.starts)) << *text;
      }
    }
  }
}

// Three failures less one denied give the 2 in the notice, yet the denied tool b still stands in
// the list of names.
TEST(ToolErrorHints, CountsDeniedFailuresOutButNamesEveryTool) {
  RepeatedToolErrorState state;
  const auto text = tool_error_recovery_hints(
      state,
      {fail("a", "boom"), fail("b", "requires human approval and was denied"), fail("c", "x")}, 1);
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with("[System: 2 tool call(s) failed ([a, b, c]). Do not invent "
                        "results from failed calls"))
      << *text;
  // With no hint rule matching these failures, the general advice is the end of the notice and the
  // bracket closes right after it.
  EXPECT_TRUE(text->ends_with("a different approach.]")) << *text;
}

TEST(ToolErrorHints, MissingParametersComeBeforeHints) {
  RepeatedToolErrorState state;
  // The whole text is compared, which shows that the missing-parameter note replaces the failure
  // count and the hint instead of being added to them.
  EXPECT_EQ(
      tool_error_recovery_hints(state, {fail("shell_exec", "Missing 'command' parameter")}, 0),
      "[System: Tool call(s) to [shell_exec] are missing required parameters (received "
      "empty or incomplete input). Re-read the tool schema and supply all required fields — "
      "do not call tools with empty {} inputs.]");
  // A fresh state keeps the count of the call above out of this one. Only the capital letter of
  // "Missing" differs: in lower case the content does not give the note and falls through to the
  // shell_exec hint.
  RepeatedToolErrorState lower;
  const auto text =
      tool_error_recovery_hints(lower, {fail("shell_exec", "missing 'command' parameter")}, 0);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->find(" Hint: shell_exec requires a single string `command` field") !=
              std::string::npos)
      << *text;
}

TEST(ToolErrorHints, PicksTheHintOfTheFirstRecognisedFailure) {
  struct Row {
    std::vector<ContentBlock> blocks;
    std::optional<std::string_view> hint_start;  // nullopt: no hint part
  };
  // The rules look at the tool name and the content together: "404 not found" from an unknown tool
  // gives no hint, and a 404 from web_fetch gives the GitHub one only for a GitHub address. The
  // code 403 must stand as a whole number, so 4031 does not match. The job-control refusal
  // contains "syntax error" but is kept from the syntax hint. In the last row the first failure
  // has no hint, so the second one supplies it.
  const std::vector<Row> rows = {
      {{fail("file_read", "File Not Found")}, "the path does not exist."},
      {{fail("file_read", "path escapes allowed root")},
       "the path escaped the workspace root. Use a relative"},
      {{fail("web_fetch", "GET https://raw.githubusercontent.com/a/b returned 404")},
       "GitHub 404 on web_fetch."},
      {{fail("web_fetch", "GET https://example.org/a returned 404")}, std::nullopt},
      {{fail("web_fetch", "api.github.com timed out")}, "fetching GitHub via web_fetch is brittle"},
      {{fail("web", "host not allowed")}, "the host is not on this agent's HTTP allowlist."},
      {{fail("http", "github.com said 403")}, "GitHub rate limit / 403. Authenticate"},
      {{fail("http", "github.com said 4031")}, std::nullopt},
      {{fail("shell_exec", "sh: syntax error near &")}, "the shell rejected the command"},
      {{fail("shell_exec", "refused: shell job-control or background syntax; syntax error &")},
       std::nullopt},
      {{fail("shell_exec", "fatal: Authentication failed for 'https://GitHub.com/x'")},
       "GitHub auth failed for HTTPS."},
      {{fail("shell_exec", "Error: EADDRINUSE :3000")},
       "the command failed because a TCP listen port"},
      {{fail("file_write", "content looks like a placeholder/truncation")},
       "you wrote a placeholder"},
      {{fail("github_subtree_download", "GitHub returned 404 for tree")},
       "GitHub returned 404 — usually"},
      {{fail("mcp_vesk_vesk_validate", "include 'lib.vk' not found")}, "an include directive"},
      {{fail("mcp_vesk_vesk_validate", "failed --strict validate")},
       "validation failed under --strict"},
      {{fail("unknown_tool", "404 not found")}, std::nullopt},
      {{fail("unknown_tool", "x"), fail("shell_exec", "could not resolve host: a")},
       "DNS / network failure"},
  };
  for (const Row& row : rows) {
    // A new state makes each row a first occurrence. A state carried over could reach the breaker
    // or silence when neighbouring rows resemble each other.
    RepeatedToolErrorState state;
    const auto text = tool_error_recovery_hints(state, row.blocks, 0);
    ASSERT_TRUE(text);
    SCOPED_TRACE(*text);
    const auto at = text->find(" Hint: ");
    if (!row.hint_start) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      ASSERT_NE(at, std::string::npos);
      // The marker " Hint: " is seven characters long with both its spaces, so at + 7 is where the
      // hint's own words begin. Comparing from there also fails if a different hint was picked.
      EXPECT_EQ(text->substr(at + 7, row.hint_start->size()), *row.hint_start);
      EXPECT_TRUE(text->ends_with("]"));
    }
  }
}

// The error_kind member is found with and without a space after the colon. The last phrase counts
// when suggested_adapters comes with it, while the bare lower-case phrase does not.
TEST(AdapterRegistrationError, RecognisesTheRegistrationFailureShapes) {
  EXPECT_TRUE(adapter_registration_error("MISSING_MCP_CONFIGURABLE"));
  EXPECT_TRUE(adapter_registration_error("{\"error_kind\":\"adapter_registration\"}"));
  EXPECT_TRUE(adapter_registration_error("{\"error_kind\": \"adapter_registration\"}"));
  EXPECT_TRUE(adapter_registration_error("Adapter not registered; see suggested_adapters"));
  EXPECT_FALSE(adapter_registration_error("adapter not registered"));
  EXPECT_FALSE(adapter_registration_error(""));
}

}  // namespace
}  // namespace velmiros::runtime
