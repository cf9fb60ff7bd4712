// Reading one MCP message as both transports do: the nesting limit, and the cut of a result's
// overlong content strings while the message is read (and of nothing else).
#include "mcp/mcp_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace velmiros::runtime::mcp_detail {
namespace {

using nlohmann::json;

TEST(McpMessageRead, CutsTheOverlongStringsOfAResultsContentItemsAndNothingElse) {
  const std::string big(100'000, 'x');
  // An overlong string keeps 1025 bytes, one more than the limit of 1024, so its length still
  // shows that it was over.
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
  // The limit reaches the text directly in an item and the text inside a resource, but not
  // structuredContent, which has to arrive whole.
  const json read = read_mcp_message(call.dump(), 1024, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(read["result"]["content"][0], (json{{"type", "text"}, {"text", kept}}));
  EXPECT_EQ(read["result"]["content"][1]["resource"]["text"], kept);
  EXPECT_EQ(read["result"]["content"][2]["text"], "short");
  EXPECT_EQ(read["result"]["structuredContent"]["text"], big);

  // A limit of 0 turns the cutting off. The flag is still true from the read before, so the next
  // check also shows that each read sets it anew.
  EXPECT_EQ(read_mcp_message(call.dump(), 0, cut), call);
  EXPECT_FALSE(cut);
  const json listing = {
      {"id", 2}, {"result", {{"tools", json::array({{{"name", "t"}, {"description", big}}})}}}};
  EXPECT_EQ(read_mcp_message(listing.dump(), 1024, cut), listing);
  EXPECT_FALSE(cut);

  // The brackets are balanced, so the depth of 200 alone is the reason for the refusal.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Both limits are tried because depth, broken input and trailing blanks must be handled alike
  // with and without cutting.
  for (std::size_t cap : {std::size_t{0}, std::size_t{1024}}) {
    EXPECT_TRUE(read_mcp_message(deep, cap, cut).is_discarded()) << cap;
    EXPECT_TRUE(read_mcp_message(R"({"id":)", cap, cut).is_discarded()) << cap;
    EXPECT_EQ(read_mcp_message(R"({"id":3,"result":{}} )", cap, cut),
              (json{{"id", 3}, {"result", json::object()}}))
        << cap;
  }
}

}  // namespace
}  // namespace velmiros::runtime::mcp_detail
