// The failure-recall block of a composed prompt and the graph-memory sections as segments.
#include "velmiros/runtime/graph_memory/compose_memory.hpp"

#include <gtest/gtest.h>

#include "velmiros/runtime/graph_memory/memory_block.hpp"

namespace velmiros::runtime {
namespace {

// Checks the text of the failure-recall section and the segments made from a memory context. The
// first test compares the rendered list with exact strings and then tries its length limit; the
// second fills one section and expects one segment, then none for an empty context.
TEST(RecentFailuresSection, ListsAtMostEightFailuresWithTheirScope) {
  EXPECT_EQ(recent_failures_section("T", {}), "");
  // The four records cover each scope form: namespace with tool, namespace alone, tool alone, and
  // neither.
  std::vector<FailureRecallRecord> records = {
      {"tool_runner:error", "file not found", "file_read", "fs", "read"},
      {"loop_guard:block", "line one\nline two", std::nullopt, "ns", std::nullopt},
      {"s", "m", std::nullopt, std::nullopt, "t"},
      {"s", "plain", std::nullopt, std::nullopt, std::nullopt}};
  // An empty title still leaves its heading line, and a line break inside a message is kept as it
  // is.
  EXPECT_EQ(recent_failures_section("", records),
            "### \n\nRecent similar failures in memory (do not repeat):\n\n"
            "1. `file_read` file not found _(source: tool_runner:error; `fs` / `read`)_\n"
            "2. line one\nline two _(source: loop_guard:block; namespace `ns`)_\n"
            "3. m _(source: s; tool `t`)_\n"
            "4. plain _(source: s)_\n");
  // Twelve records against a limit of eight: item 8 must be present and item 9 absent.
  std::vector<FailureRecallRecord> twelve(12, {"s", "m", std::nullopt, std::nullopt, std::nullopt});
  const auto section = recent_failures_section(kComposeFailureRecallTitle, twelve);
  EXPECT_TRUE(section.starts_with("### Failure recall (compose)\n\n"));
  EXPECT_NE(section.find("\n8. m _(source: s)_\n"), std::string::npos);
  EXPECT_EQ(section.find("9. "), std::string::npos);
  // The text ends with the last item, so no line tells of the four left out.
  EXPECT_TRUE(section.ends_with(")_\n"));
}

TEST(GraphMemoryComposeSegments, OneSystemMemorySegmentPerFilledSection) {
  MemoryPromptContext context;
  context.known_facts = {"the sky is blue"};
  const auto segments = graph_memory_compose_segments(context);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].tool_name, "graph_known_facts");
  EXPECT_EQ(segments[0].kind, vesk::context_compiler::SegmentKind::MemoryBlock);
  EXPECT_EQ(segments[0].role, static_cast<std::uint8_t>(SegmentRole::system));
  EXPECT_EQ(segments[0].turns_ago, 0u);
  EXPECT_NE(segments[0].text.find("- the sky is blue"), std::string::npos);
  EXPECT_TRUE(graph_memory_compose_segments(MemoryPromptContext{}).empty());
  // Without a memory graph of its own there is nothing to search.
  EXPECT_FALSE(graph_failure_recall_search(nullptr));
}

}  // namespace
}  // namespace velmiros::runtime
