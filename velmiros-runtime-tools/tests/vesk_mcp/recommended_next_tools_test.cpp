// Recommended next tools: the reason only when present, the steps always written.
#include "velmiros/runtime/vesk_mcp/recommended_next_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

// Compares the exact JSON text of a single step, of an empty list and of the default
// recommendations. The library's default object sorts its keys, so the reason precedes the tool in
// the expected texts.
TEST(RecommendedNextTools, ReasonOnlyWhenPresentStepsAlwaysWritten) {
  EXPECT_EQ(serialize_recommended_tool_step({"vesk_run", std::nullopt}).dump(),
            R"({"tool":"vesk_run"})");
  // A list without steps is still written as an empty array, and the given version 3 is passed
  // through.
  EXPECT_EQ(serialize_recommended_next_tools({3, {}}).dump(), R"({"schema_version":3,"steps":[]})");
  EXPECT_EQ(serialize_recommended_next_tools(default_recommended_next_tools()).dump(),
            R"({"schema_version":1,"steps":[{"reason":"Strict check after edits",)"
            R"("tool":"vesk_validate"},{"reason":"IR before diff/impact","tool":"vesk_compile"},)"
            R"({"reason":"Blast radius vs prior IR when available","tool":"vesk_ir_diff"},)"
            R"({"reason":"Execute only after validation + impact awareness","tool":"vesk_run"}]})");
}

}  // namespace
}  // namespace velmiros::runtime
