// Context overflow: token estimates of prompts, messages and tools, the stages over a table of
// histories, aggressive compaction's marker, the boundary that keeps a call with its results, and
// long tool results cut.
#include "velmiros/runtime/compaction/context_overflow.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/types/tools/tool.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace velmiros::runtime {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;
using Stage = OverflowRecovery::Stage;
using Blocks = std::vector<ContentBlock>;

// A window of 1,000 tokens: soft threshold 500, hard threshold 800.
constexpr std::uint64_t kWindow = 1'000;
constexpr std::uint32_t kSoft = 5'000;
constexpr std::uint32_t kHard = 8'000;

Message text(std::size_t bytes, Role role = Role::user) {
  return Message{.role = role, .content = std::string(bytes, 'x')};
}

Message calls() {
  return Message{.role = Role::assistant,
                 .content = Blocks{{ContentBlock::ToolUse{"c1", "file_read", {}, {}}}}};
}

Message results(std::size_t bytes) {
  return Message{
      .role = Role::user,
      .content =
          Blocks{{ContentBlock::ToolResult{"c1", "file_read", std::string(bytes, 'r'), false}}}};
}

std::vector<Message> alternating(std::size_t count, std::size_t bytes) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(text(bytes, i % 2 == 0 ? Role::user : Role::assistant));
  }
  return out;
}

const std::string& result_text(const Message& m) {
  return std::get<ContentBlock::ToolResult>(std::get<Blocks>(m.content)[0].value).content;
}

TEST(ContextOverflow, EstimatesCountPromptMessagesAndTools) {
  const std::vector<Message> messages = {text(100), calls(), results(40)};
  // 100 + 16, "file_read" (9) + "null" (4) + 16, 40 + 16.
  EXPECT_EQ(estimate_context_tokens(messages, std::nullopt, {}), (116u + 29 + 56) / 4);
  const std::vector<types::ToolDefinition> tools = {
      {"web_fetch", "Fetch a page", nlohmann::json{{"type", "object"}}}};
  EXPECT_EQ(estimate_context_tokens({}, std::string(40, 's'), tools),
            (40u + 9 + 12 + std::string(R"({"type":"object"})").size()) / 4);
}

TEST(ContextOverflow, KeptSchemaLengthsAreTheLengthsOfTheWrittenText) {
  // Each schema in turn under the same name, each twice: the second time the kept length is
  // used, and a schema that differs only where the library's comparison sees no difference is
  // measured afresh.
  const std::vector<nlohmann::json> schemas = {
      {{"type", "object"}},
      {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}},
      {{"minimum", 1}},
      {{"minimum", 1.0}},
      {{"minimum", 0.0}},
      {{"minimum", -0.0}},
      {{"minimum", 1u}},
      {{"enum", {"a", "b"}}},
      {{"enum", {"a", "bb"}}},
      {{"enum", {"a", "b", nullptr}}},
      {{"flag", true}},
      {{"flag", false}},
      {{"text", "caf\xc3\xa9 \"q\"\n"}},
      {{"text", "bad \xff byte"}},
      nlohmann::json("a schema given as text"),
      nlohmann::json(),
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& schema : schemas) {
      const types::ToolDefinition tool{"web_fetch", "Fetch a page", schema};
      const auto written = schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(tool_schema_text_bytes(tool), written.size()) << round << ": " << written;
      }
    }
  }
  // Another thread keeps its own lengths.
  const types::ToolDefinition wide{"web_fetch", "", {{"minimum", 1.5}}};
  std::size_t there = 0;
  std::thread([&] { there = tool_schema_text_bytes(wide); }).join();
  EXPECT_EQ(there, std::string(R"({"minimum":1.5})").size());
  EXPECT_EQ(tool_schema_text_bytes(wide), there);
}

TEST(ContextOverflow, EstimatesOfToolListsInTurnAreThoseOfEachToolMeasured) {
  // One thread measures these lists one after another: the same list again, a copy sharing its
  // schemas, an equal schema in a new value, a changed schema under the same name, a tool more,
  // a tool less, the order changed, null schemas, none.
  auto tool = [](const std::string& name, types::SharedJson schema) {
    return types::ToolDefinition{name, "does " + name, std::move(schema)};
  };
  const types::SharedJson object = nlohmann::json{{"type", "object"}};
  const types::SharedJson path =
      nlohmann::json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  using Tools = std::vector<types::ToolDefinition>;
  const Tools first = {tool("file_read", path), tool("web_fetch", object)};
  const Tools lists[] = {
      first,
      first,
      {first[0], first[1]},
      {tool("file_read", path), tool("web_fetch", nlohmann::json{{"type", "object"}})},
      {tool("file_read", path), tool("web_fetch", nlohmann::json{{"minimum", 1.0}})},
      {tool("file_read", path), tool("web_fetch", nlohmann::json{{"minimum", 1}})},
      {first[0], first[1], tool("shell_exec", nlohmann::json("free text"))},
      {first[0]},
      {first[1], first[0]},
      {tool("a", {}), tool("b", {})},
      {tool("a", {})},
      {},
      first,
  };
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    std::uint64_t bytes = 0;
    for (const auto& t : lists[i]) {
      bytes += t.name.size() + t.description.size() +
               t.input_schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    }
    EXPECT_EQ(estimate_context_tokens({}, std::nullopt, lists[i]),
              vesk::compression::tokens_of_bytes(bytes))
        << "list " << i;
  }
}

TEST(ContextOverflow, StagesOverATableOfHistories) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    OverflowRecovery expected;
    std::size_t remaining;
  };
  const Case cases[] = {
      {"exactly at the soft threshold", {text(1'984)}, {Stage::NotNeeded}, 1},
      {"above soft: the oldest ten of twenty go",
       alternating(20, 100),
       {Stage::ModerateTrim, 10},
       10},
      // Nine messages: nothing for stage 1 to remove; stage 2 keeps four plus its marker.
      {"nine large messages", alternating(9, 350), {Stage::AggressiveCompaction, 5}, 5},
      {"above hard skips stage 1", alternating(20, 180), {Stage::AggressiveCompaction, 16}, 5},
      {"long tool results are cut",
       {text(10), calls(), results(5'000)},
       {Stage::ToolResultTruncation, 1},
       3},
      {"nothing left to shrink", {text(4'000)}, {Stage::Exhausted}, 1},
  };
  for (const auto& c : cases) {
    auto messages = c.history;
    EXPECT_EQ(recover_context_overflow(messages, std::nullopt, {}, kWindow, kSoft, kHard),
              c.expected)
        << c.name;
    EXPECT_EQ(messages.size(), c.remaining) << c.name;
  }
}

TEST(ContextOverflow, AggressiveCompactionLeavesAMarkerFirst) {
  auto messages = alternating(9, 350);
  recover_context_overflow(messages, std::nullopt, {}, kWindow, kSoft, kHard);
  EXPECT_EQ(messages.front().role, Role::user);
  EXPECT_EQ(std::get<std::string>(messages.front().content),
            "[System: 5 earlier messages were removed due to context overflow. The conversation "
            "continues from here. Use /compact for smarter summarization.]");
  EXPECT_EQ(messages[1], text(350, Role::assistant));
}

TEST(ContextOverflow, TheBoundaryKeepsACallWithItsResults) {
  // Twenty-one messages: the proposed boundary 11 would keep the results at 11 without the
  // call at 10, so one more message is kept.
  auto messages = alternating(21, 100);
  messages[10] = calls();
  messages[11] = results(100);
  EXPECT_EQ(adjust_drain_boundary(messages, 11), 10u);
  EXPECT_EQ(adjust_drain_boundary(messages, 12), 12u);
  EXPECT_EQ(adjust_drain_boundary(messages, 0), 0u);
  EXPECT_EQ(adjust_drain_boundary(messages, 21), 21u);
  EXPECT_EQ(recover_context_overflow(messages, std::nullopt, {}, kWindow, kSoft, kHard),
            (OverflowRecovery{Stage::ModerateTrim, 10}));
  ASSERT_EQ(messages.size(), 11u);
  EXPECT_EQ(messages.front(), calls());
}

TEST(ContextOverflow, ToolResultsOverTwoThousandBytesAreCut) {
  base::LogCapture logs;
  std::vector<Message> messages = {results(2'000), results(2'001), results(9'000)};
  // Too few messages for stages 1 and 2; still over the hard threshold after stage 3.
  EXPECT_EQ(recover_context_overflow(messages, std::string(4'000, 'p'), {}, kWindow, kSoft, kHard),
            (OverflowRecovery{Stage::Exhausted}));
  EXPECT_EQ(result_text(messages[0]).size(), 2'000u);
  EXPECT_EQ(result_text(messages[1]),
            std::string(1'920, 'r') + "\n\n[OVERFLOW RECOVERY: truncated from 2001 to 1920 chars]");
  EXPECT_TRUE(result_text(messages[2]).starts_with(std::string(1'920, 'r') + "\n\n[OVERFLOW"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "Stage 3 truncated 2 tool results but still over threshold"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "Stage 4: all recovery stages exhausted, context still too large"));

  // A cut never splits a character.
  std::vector<Message> wide = {
      Message{.role = Role::user,
              .content = Blocks{{ContentBlock::ToolResult{
                  "c", "t", std::string(1'919, 'r') + "é" + std::string(9'000, 'r'), false}}}}};
  recover_context_overflow(wide, std::nullopt, {}, kWindow, kSoft, kHard);
  EXPECT_TRUE(result_text(wide[0]).starts_with(std::string(1'919, 'r') + "\n\n[OVERFLOW "
                                                                         "RECOVERY: truncated "
                                                                         "from 10921 to 1919"));
}

}  // namespace
}  // namespace velmiros::runtime
