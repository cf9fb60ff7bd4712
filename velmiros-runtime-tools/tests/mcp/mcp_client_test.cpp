// Reading one MCP message as both transports do: the nesting limit, and the cut of a result's
// overlong content strings while the message is read (and of nothing else); and the standard
// streams' keeper, which drops an overlong string's tail as it arrives.
#include "mcp/mcp_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmiros::runtime::mcp_detail {
namespace {

using nlohmann::json;

TEST(McpMessageRead, CutsTheOverlongStringsOfAResultsContentItemsAndNothingElse) {
  const std::string big(100'000, 'x');
  const std::string kept(1025, 'x');
  const json call = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"result",
       {{"content", json::array({{{"type", "text"}, {"text", big}},
                                 {{"type", "resource"}, {"resource", {{"text", big}}}},
                                 {{"type", "text"}, {"text", "short"}}})},
        {"structuredContent", {{"text", big}}}}}};
  bool cut = false;
  const json read = read_mcp_message(call.dump(), 1024, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(read["result"]["content"][0], (json{{"type", "text"}, {"text", kept}}));
  EXPECT_EQ(read["result"]["content"][1]["resource"]["text"], kept);
  EXPECT_EQ(read["result"]["content"][2]["text"], "short");
  EXPECT_EQ(read["result"]["structuredContent"]["text"], big);

  EXPECT_EQ(read_mcp_message(call.dump(), 0, cut), call);
  EXPECT_FALSE(cut);
  const json listing = {
      {"id", 2}, {"result", {{"tools", json::array({{{"name", "t"}, {"description", big}}})}}}};
  EXPECT_EQ(read_mcp_message(listing.dump(), 1024, cut), listing);
  EXPECT_FALSE(cut);

  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (std::size_t cap : {std::size_t{0}, std::size_t{1024}}) {
    EXPECT_TRUE(read_mcp_message(deep, cap, cut).is_discarded()) << cap;
    EXPECT_TRUE(read_mcp_message(R"({"id":)", cap, cut).is_discarded()) << cap;
    EXPECT_EQ(read_mcp_message(R"({"id":3,"result":{}} )", cap, cut),
              (json{{"id", 3}, {"result", json::object()}}))
        << cap;
  }
}

TEST(McpStdoutKeeper, DropsWhatAStringHasPastTheCapAsItArrivesAndKeepsTheRestOfTheLine) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::size_t cap;
    std::string kept;
  };
  const std::string e = "\\u00e9";  // two bytes as text, six as JSON
  const std::vector<Case> cases = {
      {"short strings are whole", {R"({"a":"xyz","b":[1,"q"]})"}, 4, R"({"a":"xyz","b":[1,"q"]})"},
      {"a long string keeps cap + 2 bytes",
       {R"({"t":"abcdefghij","n":1})"},
       4,
       R"({"t":"abcdef","n":1})"},
      {"cut across chunks", {R"({"t":"abc)", "defgh", R"(ij"})"}, 4, R"({"t":"abcdef"})"},
      {"escapes count as their text, never split",
       {"{\"t\":\"" + e + e + e + e + e + "\"}"},
       4,
       "{\"t\":\"" + e + e + e + "\"}"},
      {"an escaped quote does not end the string",
       {R"({"t":"ab\"cdefgh\"ij","n":2})"},
       4,
       R"({"t":"ab\"cde","n":2})"},
      {"UTF-8 sequences stay whole",
       {"{\"t\":\"\u00e9\u00e9\u00e9\u00e9\"}"},
       3,
       "{\"t\":\"\u00e9\u00e9\u00e9\"}"},
      {"a line feed starts a new line",
       {"{\"t\":\"abcdefgh", "\n", R"({"u":"abcdefgh"})"},
       4,
       "{\"t\":\"abcdef\n{\"u\":\"abcdef\"}"},
      {"no cap keeps everything", {R"({"t":"abcdefghij"})"}, 0, R"({"t":"abcdefghij"})"},
  };
  for (const auto& c : cases) {
    StdoutKeeper keeper;
    std::string kept;
    for (const auto& chunk : c.chunks) keeper.append(kept, chunk, c.cap);
    EXPECT_EQ(kept, c.kept) << c.name;
  }

  // A 16 MiB answer under a 1,024-byte cap: what is kept stays near the cap while it arrives,
  // and the answer still reads as one cut at the cap.
  StdoutKeeper keeper;
  std::string kept;
  const std::string head =
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")";
  keeper.append(kept, head, 1024);
  const std::string block(1 << 16, 'x');
  for (int i = 0; i < 256; ++i) keeper.append(kept, block, 1024);
  keeper.append(kept, R"("}],"isError":true}})", 1024);
  EXPECT_LT(kept.size(), 2048u);
  bool cut = false;
  const json read = read_mcp_message(kept, 1024, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(read["result"]["content"][0]["text"], std::string(1025, 'x'));
  EXPECT_EQ(read["result"]["isError"], true);
}

}  // namespace
}  // namespace velmiros::runtime::mcp_detail
